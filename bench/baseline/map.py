"""DictBase in pure Python: JsonPath through jsonpath-ng (parsing the path on
every call) and YAML files through PyYAML."""
import yaml
from jsonpath_ng import jsonpath as _jsonpath
from jsonpath_ng.parser import parse

from .guard import _tavrin_except

# What `..` may visit beyond the document's own nodes, its shared parts (YAML
# aliases) counted once for every place they appear.
MAX_SHARED_VISITS = 1_000_000
# What one _dict_update may add to lists by padding them up to an index.
MAX_PADDING = 1_000_000
_CONTAINS_ITSELF = "JsonPath '..' over a document that contains itself: a list or dict in it holds itself"
_SHARED_TOO_OFTEN = (f"JsonPath '..' would visit more than {MAX_SHARED_VISITS} nodes beyond the document's own: "
                     "parts of it are shared too many times (as YAML aliases share them)")
_PADDING_PAST = ("JsonPath index {} would pad a list with {} new elements, past what one update may add "
                 f"({MAX_PADDING} in all, {{}} left)")
_VISITS_PAST = (f"JsonPath '..' update would visit more than {MAX_SHARED_VISITS} nodes beyond those of the document "
                "and the value: a value it stores is walked again at every place it lands")
_WALK_PAST = (f"JsonPath '..' would visit more than {MAX_SHARED_VISITS} nodes beyond the document's own in one pass: "
              "the path walks parts of it again, as a '..' after another '..' does")


def _holds_descendants(tree):
    """Whether a tree of jsonpath-ng's node classes holds `..`."""
    binary = tuple(c for c in (_jsonpath.Child, _jsonpath.Where, _jsonpath.WhereNot,
                               getattr(_jsonpath, "_Union", None), getattr(_jsonpath, "_Intersect", None)) if c)
    stack, seen = [tree], set()
    while stack:
        node = stack.pop()
        if type(node) is _jsonpath.Descendants:
            return True
        if type(node) in binary and id(node) not in seen:
            seen.add(id(node))
            stack.extend(v for v in (vars(node).get("left"), vars(node).get("right")) if v is not None)
    return False


def _guard_descent(obj):
    """Before `..` walks `obj`: RecursionError when a dict, list or tuple in it
    holds itself, ValueError when its shared parts make the walk too long.
    Returns the nodes a walk of all of it visits (shared parts once for every
    place they appear)."""
    if not isinstance(obj, (dict, list, tuple)):
        return 1
    finished, on_way = {}, set()
    own = 1 + len(obj)
    stack = [[obj, iter(obj.values() if isinstance(obj, dict) else obj), 1]]
    on_way.add(id(obj))
    total = 0
    while stack:
        frame = stack[-1]
        child = next(frame[1], _guard_descent)
        if child is _guard_descent:
            stack.pop()
            on_way.discard(id(frame[0]))
            finished[id(frame[0])] = frame[2]
            if stack:
                stack[-1][2] += frame[2]
            else:
                total = frame[2]
            continue
        if not isinstance(child, (dict, list, tuple)):
            frame[2] += 1
            continue
        if id(child) in on_way:
            raise RecursionError(_CONTAINS_ITSELF)
        if id(child) in finished:
            frame[2] += finished[id(child)]
            continue
        own += len(child)
        on_way.add(id(child))
        stack.append([child, iter(child.values() if isinstance(child, dict) else child), 1])
    if total - own > MAX_SHARED_VISITS:
        raise ValueError(_SHARED_TOO_OFTEN)
    return total


def _visits_allowed(tree, *documents):
    """The `..` guard; returns what the `..` walks of one pass over the tree
    (a find, find_or_create, update or filter) may visit (None for a tree
    without `..`)."""
    if not _holds_descendants(tree):
        return None
    return MAX_SHARED_VISITS + sum(_guard_descent(document) for document in documents)


# ---- the limits of one call --------------------------------------------------------------

class _Budget:
    def __init__(self, visits):
        self.pads_left = MAX_PADDING
        self.visits_allowed = visits
        self.visits_left = visits

    def new_pass(self):
        self.visits_left = self.visits_allowed

    def visit(self, message):
        """One more node taken off a `..` walk's stack."""
        if self.visits_left == 0:
            raise ValueError(message)
        self.visits_left -= 1


class _WalkStandIn:
    """The node as jsonpath-ng's own Descendants.find sees it: its left
    operand, and a right operand whose find counts every datum the walk
    takes off its stack (find asks it about each, right after taking it)."""

    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left, self.right = left, right


class _CountedRight:
    __slots__ = ("find",)

    def __init__(self, find):
        self.find = find


class _BoundedIndex(_jsonpath.Index):
    """Index whose _pad_value keeps the update's limit: jsonpath-ng's steps
    plus the check."""

    def _pad_value(self, value):
        _max = max(self.indices)
        if len(value) <= _max:
            pad = _max - len(value) + 1
            budget = self._budget
            if pad > budget.pads_left:
                raise ValueError(_PADDING_PAST.format(_max, pad, budget.pads_left))
            budget.pads_left -= len(range(pad))
            value += [{} for __ in range(pad)]


class _BoundedDescendants(_jsonpath.Descendants):
    """Descendants whose walks count their visits; the update and filter
    walks stop at a container already on their way down (a stored value that
    went into itself)."""

    def find(self, datum):
        budget = self._budget
        right_find = self.right.find

        def counted(d):
            budget.visit(_WALK_PAST)
            return right_find(d)

        return _jsonpath.Descendants.find(_WalkStandIn(self.left, _CountedRight(counted)), datum)

    def _update_with_root(self, data, val, root):
        return self._walk(data, lambda node: self.right._update_with_root(node, val, root), _VISITS_PAST)

    def _filter_with_root(self, fn, data, root):
        return self._walk(data, lambda node: self.right._filter_with_root(fn, node, root), _WALK_PAST)

    def _walk(self, data, visit, message):
        budget = self._budget
        left_matches = self.left.find(data)
        if not isinstance(left_matches, list):  # 1.15 and 1.16
            left_matches = [left_matches]
        stack = [submatch.value for submatch in reversed(left_matches)]
        depths = [0] * len(stack)  # each entry's depth below the left matches
        way, on_way = [], set()
        while stack:
            node = stack.pop()
            depth = depths.pop()
            budget.visit(message)
            while len(way) > depth:
                on_way.discard(id(way.pop()))
            if not isinstance(node, (list, dict)):
                continue
            if id(node) in on_way:
                raise RecursionError(_CONTAINS_ITSELF)
            visit(node)
            way.append(node)
            on_way.add(id(node))
            before = len(stack)
            stack.extend(reversed(node if isinstance(node, list) else node.values()))
            depths.extend([depth + 1] * (len(stack) - before))
        return data


_BoundedIndex.__name__ = _BoundedIndex.__qualname__ = "Index"
_BoundedDescendants.__name__ = _BoundedDescendants.__qualname__ = "Descendants"
_BOUNDED = {_jsonpath.Index: _BoundedIndex, _jsonpath.Descendants: _BoundedDescendants}


def _bounded(tree, budget):
    """The freshly parsed tree, its Index and Descendants nodes made bounded
    ones sharing one budget (the tree is this call's own)."""
    stack, seen = [tree], set()
    while stack:
        node = stack.pop()
        if id(node) in seen or not isinstance(node, _jsonpath.JSONPath):
            continue
        seen.add(id(node))
        stack.extend(vars(node).values())
        if type(node) in _BOUNDED:
            node.__class__ = _BOUNDED[type(node)]
            node._budget = budget
    return tree


class _DeletionMark:
    """Written over every location that `_dict_delete` removes, one per
    location; no caller's data holds one, and the sweep recognises them by
    their class."""

    def __repr__(self):
        return "<deletion mark>"


def _put_back_marks(obj, marks):
    """Marks the sweep did not take away (a path ending in `this` selects what
    filter() cannot remove; a failure part-way removes only some) go back to
    the values they replaced: the caller's data never keeps one."""
    originals = {id(mark): original for mark, original in marks}
    stack, seen = [obj], set()
    while stack:
        here = stack.pop()
        if id(here) in seen:
            continue
        seen.add(id(here))
        if isinstance(here, dict):
            found = [(k, v) for k, v in here.items() if type(v) is _DeletionMark]
            stack.extend(v for v in here.values() if isinstance(v, (dict, list, tuple)))
            for k, v in found:
                if id(v) in originals:
                    here[k] = originals[id(v)]
        elif isinstance(here, list):
            for i, v in enumerate(here):
                if type(v) is _DeletionMark:
                    if id(v) in originals:
                        here[i] = originals[id(v)]
                elif isinstance(v, (dict, list, tuple)):
                    stack.append(v)
        elif isinstance(here, tuple):
            stack.extend(v for v in here if isinstance(v, (dict, list, tuple)))


class DictBase:
    @classmethod
    def _dict_parse(cls, path):
        return parse(path)

    @classmethod
    def _dict_parse_find(cls, obj, path):
        tree = cls._dict_parse(path)
        visits = _visits_allowed(tree, obj)
        if visits is not None and cls._dict_parse.__func__ is DictBase._dict_parse.__func__:
            tree = _bounded(tree, _Budget(visits))  # a tree of jsonpath-ng's own parser
        return tree.find(obj)

    @classmethod
    @_tavrin_except("期望从 json 中搜索第一个符合 JsonPath 的值")
    def _dict_find(cls, obj, path, except_result="tavrin_except_result"):
        result = cls._dict_find_all(obj, path)
        return result[0] if result else None

    @classmethod
    @_tavrin_except("期望从 json 中搜索所有符合 JsonPath 的值")
    def _dict_find_all(cls, obj, path, except_result="tavrin_except_result"):
        return [i.value for i in cls._dict_parse_find(obj, path)]

    @classmethod
    @_tavrin_except("期望从 json 中更新 JsonPath 的值")
    def _dict_update(cls, obj, path, value=None, except_result="tavrin_except_result"):
        parse_json = cls._dict_parse(path)
        visits = _visits_allowed(parse_json, obj, value)
        budget = _Budget(visits)
        if cls._dict_parse.__func__ is DictBase._dict_parse.__func__:
            parse_json = _bounded(parse_json, budget)  # a tree of jsonpath-ng's own parser
        budget.new_pass()
        parse_json.find_or_create(obj)
        budget.new_pass()  # each pass may visit as much again
        parse_json.update(obj, value)
        return obj

    @classmethod
    @_tavrin_except("期望从 json 中删除 JsonPath 的值")
    def _dict_delete(cls, obj, path, index=0, except_result="tavrin_except_result"):
        all_values = cls._dict_parse_find(obj, path)
        # the sweep's pass may visit what the find's could: the document as it was
        sweep_visits = _visits_allowed(parse(path), obj)
        marks = []
        try:
            delete_list = range(len(all_values)) if index == 0 else [index - 1]
            marked = False
            for i in delete_list:
                match = all_values[i]
                try:
                    original = match.value
                except Exception:
                    # an auto-id match computes its value, which may fail;
                    # its full path ends in the id field and marks nothing
                    if type(match) is not _jsonpath.AutoIdForDatum:
                        raise
                    continue
                mark = _DeletionMark()
                marks.append((mark, original))
                try:
                    match.full_path.update(obj, mark)
                except Exception:
                    continue
                marked = True
            if marked:
                sweep = _bounded(parse(path), _Budget(sweep_visits))
                sweep.filter(lambda param: type(param) is _DeletionMark, obj)
        finally:
            if marks:
                _put_back_marks(obj, marks)
        return obj

    @classmethod
    @_tavrin_except("期望从 yaml 文件中读取 json 数据")
    def _dict_read_yaml(cls, obj, mode="r", encoding="utf-8", loader=yaml.FullLoader,
                        except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            return yaml.load(file, Loader=loader)

    @classmethod
    @_tavrin_except("期望将 json 写入 yaml 文件")
    def _dict_write_yaml(cls, obj, path, mode="w", default_style="", default_flow_style=False,
                         canonical=False, indent=2, allow_unicode=True, encoding="utf-8",
                         sort_keys=False, except_result="tavrin_except_result"):
        with open(path, mode, encoding=encoding) as yaml_file:
            yaml.dump(obj, yaml_file, default_style=default_style,
                      default_flow_style=default_flow_style, canonical=canonical, indent=indent,
                      allow_unicode=allow_unicode, encoding=encoding, sort_keys=sort_keys)
