// _dict_read_yaml: yaml.load(file, Loader=loader) inside `with open(...)`,
// through the loader's libyaml twin where that gives the same result.
//
// The fast path reads the whole text, screens it (yaml_screen.hpp), composes
// it with libyaml (CFullLoader or CSafeLoader: the same constructor and
// resolver as the pure class) and constructs the document with the loader's
// own constructor.  Anything that fails on the way (libyaml refuses, a
// constructor raises) is never reported from there: the file goes back to
// its start and the generic path reads it again, so errors keep the pure
// classes' class and text, the file's name in their position included.
// Nothing before the construction runs user code, and the constructors that
// can run before a failure build only plain values (tags, and with them
// every python/ constructor, are screened out), so a second reading repeats
// nothing anyone can see.

#include <unordered_set>
#include <vector>

#include "yaml_screen.hpp"
#include "yaml_shared.hpp"

namespace tavrin::mapvane {

namespace {

// The frames the pure composer needs are about two per level of nesting, one
// per merge key at most to flatten merges, and a few dozen below and around.
constexpr int kFramesMargin = 64;

// The libyaml twin of `loader`, and its guard, when the fast path may read
// for it; nullptr otherwise.  Decided before anything is read.
PyObject* twin_of(Call& c, Borrowed yaml, Borrowed loader, Borrowed path, Borrowed file) {
  MapState& st = c.st<MapState>();
  PyObject* twin;
  PyObject* guard;
  if (loader.get() == st.full_loader) {
    twin = st.c_full_loader;
    guard = st.full_guard;
  } else if (loader.get() == st.safe_loader) {
    twin = st.c_safe_loader;
    guard = st.safe_guard;
  } else {
    return nullptr;
  }
  if (!libyaml_usable(c, yaml) || !yaml_guard_holds(Borrowed(guard))) return nullptr;
  Ref load = getattr(yaml, Borrowed(st.str.load));
  if (!load) {
    PyErr_Clear();
    return nullptr;
  }
  // A descriptor may stand anywhere in its file: only a path opens at the start.
  if (load.get() != st.yaml_load || PyLong_Check(path.get())) return nullptr;
  return is_regular_file(st, file, st.buffered_reader_type) ? twin : nullptr;
}

bool text_is_plain(PyObject* text) {
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return yaml_text_is_plain(PyUnicode_1BYTE_DATA(text), n);
    case PyUnicode_2BYTE_KIND:
      return yaml_text_is_plain(PyUnicode_2BYTE_DATA(text), n);
    default:
      return yaml_text_is_plain(PyUnicode_4BYTE_DATA(text), n);
  }
}

// How deep the composed document nests (collections on the longest path,
// aliases not followed: they compose without recursing) and how many merge
// keys it holds.
struct Shape {
  int depth = 0;
  Py_ssize_t merges = 0;
};

// True when the pure scanner ends a plain scalar of a flow collection at
// `value`'s '?' and then fails ("[a?b]"), where libyaml reads on: it made the
// scalar a plain one ('' is libyaml's plain style) holding a '?'.
bool cut_short_in_flow(MapState& st, PyObject* scalar) {
  Ref style = getattr(Borrowed(scalar), Borrowed(st.str.style));
  Ref value = style ? getattr(Borrowed(scalar), Borrowed(st.str.value)) : Ref{};
  if (!value) return true;
  if (!PyUnicode_CheckExact(style.get()) || PyUnicode_GET_LENGTH(style.get()) != 0) return false;
  return !PyUnicode_CheckExact(value.get()) ||
         PyUnicode_FindChar(value.get(), '?', 0, PyUnicode_GET_LENGTH(value.get()), 1) != -1;
}

// Fills `shape`; false (an error may be set) when a node is not what the
// composer makes or a scalar was read as the pure scanner does not read it.
bool measure(MapState& st, Borrowed root, Shape& shape) {
  auto* scalar_type = reinterpret_cast<PyTypeObject*>(st.scalar_node_type);
  auto* sequence_type = reinterpret_cast<PyTypeObject*>(st.sequence_node_type);
  auto* mapping_type = reinterpret_cast<PyTypeObject*>(st.mapping_node_type);
  struct Pending {
    PyObject* node;
    int depth;
    bool in_flow;
  };
  // The graph under `root` keeps every node alive, and reading a node's
  // attributes runs no Python code (the node classes are in the guard).
  std::vector<Pending> pending{{root.get(), 1, false}};
  std::unordered_set<PyObject*> seen;
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    if (Py_IS_TYPE(at.node, scalar_type)) {
      if (at.in_flow && cut_short_in_flow(st, at.node)) return false;
      continue;
    }
    const bool mapping = Py_IS_TYPE(at.node, mapping_type);
    if (!mapping && !Py_IS_TYPE(at.node, sequence_type)) return false;
    if (!seen.insert(at.node).second) continue;
    if (at.depth > shape.depth) shape.depth = at.depth;
    Ref items = getattr(Borrowed(at.node), Borrowed(st.str.value));
    Ref flow_style = items ? getattr(Borrowed(at.node), Borrowed(st.str.flow_style)) : Ref{};
    if (!flow_style || !PyList_CheckExact(items.get())) return false;
    const bool in_flow = at.in_flow || flow_style.get() == Py_True;
    // pushed in reverse so that nodes are first met in document order
    for (Py_ssize_t i = PyList_GET_SIZE(items.get()); i-- > 0;) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (!mapping) {
        pending.push_back({item, at.depth + 1, in_flow});
        continue;
      }
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
      PyObject* key = PyTuple_GET_ITEM(item, 0);
      if (Py_IS_TYPE(key, scalar_type)) {
        Ref tag = getattr(Borrowed(key), Borrowed(st.str.tag));
        if (!tag) return false;
        if (str_equals(tag.get(), "tag:yaml.org,2002:merge")) ++shape.merges;
      }
      pending.push_back({PyTuple_GET_ITEM(item, 1), at.depth + 1, in_flow});
      pending.push_back({key, at.depth + 1, in_flow});
    }
  }
  return true;
}

// The document read through `twin`.  An empty Ref with no error set means
// "read it again through the generic path": the file is back at its start.
Ref load_with_libyaml(Call& c, Borrowed file, Borrowed twin) {
  MapState& st = c.st<MapState>();
  // An error the generic path is left to meet again (errors that are no
  // Exception, such as KeyboardInterrupt, go on as they are).
  auto again = [&](bool failed) -> Ref {
    if (failed) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
      PyErr_Clear();
    }
    if (!call_method(file, Borrowed(st.str.seek), {Borrowed(st.zero)})) return {};
    return {};
  };
  Ref text = call_method(file, Borrowed(st.str.read));
  if (!text) return again(true);
  if (!PyUnicode_CheckExact(text.get()) || !text_is_plain(text.get())) return again(false);
  Ref loader = call(twin, {text});
  if (!loader) return again(true);
  Ref node = call_method(loader, Borrowed(st.str.get_single_node));
  if (!node) return again(true);
  if (node.get() == Py_None) return node;  // an empty document loads as None
  Shape shape;
  if (!measure(st, node, shape)) return again(PyErr_Occurred() != nullptr);
  if (python_frames_left() < 2 * shape.depth + shape.merges + kFramesMargin) return again(false);
  Ref data = call_method(loader, Borrowed(st.str.construct_document), {node});
  if (!data) return again(true);
  return data;
}

}  // namespace

Ref dict_read_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed path = c[1], loader = c[4];
  return with_open(c, path, c[2], c[3], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    if (PyObject* twin = twin_of(c, yaml, loader, path, file)) {
      Ref data = load_with_libyaml(c, file, Borrowed(twin));
      if (data || PyErr_Occurred()) return data;
    }
    Ref load = getattr(yaml, Borrowed(st.str.load));
    if (!load) return {};
    return call(load, {file, loader}, Borrowed(st.loader_kwnames));
  });
}

}  // namespace tavrin::mapvane
