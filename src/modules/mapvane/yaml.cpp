// YAML files: _dict_read_yaml and _dict_write_yaml, through PyYAML.

#include "../../core/statements.hpp"
#include "mapvane.hpp"

namespace tavrin::mapvane {

namespace {

// with open(path, mode, encoding=encoding) as file: return body(file)
template <class Body>
Ref with_open(Call& c, Borrowed path, Borrowed mode, Borrowed encoding, Body&& body) {
  MapState& st = c.st<MapState>();
  Ref open = c.global(Borrowed(st.str.open));
  if (!open) return {};
  Ref manager = call(open, {path, mode, encoding}, Borrowed(st.encoding_kwnames));
  if (!manager) return {};
  WithBlock block;
  if (with_enter(st.core, manager, block) < 0) return {};
  Ref result = body(Borrowed(block.value));
  if (result) return with_leave(block) < 0 ? Ref{} : std::move(result);
  const int swallowed = with_leave_raising(block);
  if (swallowed < 0) return {};
  return none();  // the block ends normally and the method returns None
}

}  // namespace

Ref dict_read_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed loader = c[4];
  return with_open(c, c[1], c[2], c[3], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    Ref load = getattr(yaml, Borrowed(st.str.load));
    if (!load) return {};
    return call(load, {file, loader}, Borrowed(st.loader_kwnames));
  });
}

Ref dict_write_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Ref done = with_open(c, c[2], c[3], c[9], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    Ref dump = getattr(yaml, Borrowed(st.str.dump));
    if (!dump) return {};
    // dump(obj, yaml_file, default_style, default_flow_style, canonical,
    //      indent, allow_unicode, encoding, sort_keys), the options by keyword.
    return call(dump, {c[1], file, c[4], c[5], c[6], c[7], c[8], c[9], c[10]},
                Borrowed(st.dump_kwnames));
  });
  if (!done) return {};
  return none();
}


}  // namespace tavrin::mapvane
