"""DictBase in pure Python: JsonPath through jsonpath-ng (parsing the path on
every call) and YAML files through PyYAML."""
import yaml
from jsonpath_ng.parser import parse

from .guard import _tavrin_except


class _DeletionMark:
    """Written over every location that `_dict_delete` removes; no caller's
    data holds it, and the sweep compares by identity."""

    def __repr__(self):
        return "<deletion mark>"


_MARK = _DeletionMark()


class DictBase:
    @classmethod
    def _dict_parse(cls, path):
        return parse(path)

    @classmethod
    def _dict_parse_find(cls, obj, path):
        return cls._dict_parse(path).find(obj)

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
        parse_json.find_or_create(obj)
        parse_json.update(obj, value)
        return obj

    @classmethod
    @_tavrin_except("期望从 json 中删除 JsonPath 的值")
    def _dict_delete(cls, obj, path, index=0, except_result="tavrin_except_result"):
        all_values = cls._dict_parse_find(obj, path)
        delete_list = range(len(all_values)) if index == 0 else [index - 1]
        marked = False
        for i in delete_list:
            full_path = all_values[i].full_path
            try:
                full_path.update(obj, _MARK)
            except Exception:
                continue
            marked = True
        if marked:
            parse(path).filter(lambda param: param is _MARK, obj)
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
