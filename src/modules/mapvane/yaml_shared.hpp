// What the YAML files' two bodies share: the `with open(...)` block, the
// checks that the fast path may be taken, and the Python frames the generic
// path would have above a call.
#pragma once

#include "../../core/statements.hpp"
#include "mapvane.hpp"

namespace tavrin::mapvane {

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

// True when `yaml` is the module exec imported, libyaml is still switched on
// in it (yaml.__with_libyaml__), the fast path was set up at import (tested
// versions), and the global `open` is the built-in one, so that `file` is
// fresh from it.  Never leaves an error set.
bool libyaml_usable(Call& c, Borrowed yaml);

// True while the classes of `guard` (made by exec_yaml: a pure class and its
// libyaml twin) have not been changed since exec: no attribute of theirs or
// of a base was set, and their shared registries of constructors or
// representers and resolvers hold what they held.  A cheap test: one version
// tag per class and one pass over each registry.
bool yaml_guard_holds(Borrowed guard);

// True when `file` is a text wrapper over exactly `buffered_type` (io's
// BufferedReader or BufferedWriter) over a FileIO of a regular file: a file
// that can be read again from its start, and whose methods are io's own.
// Never leaves an error set.
bool is_regular_file(MapState& st, Borrowed file, PyObject* buffered_type);

// Python frames the calling thread may still enter before RecursionError.
int python_frames_left() noexcept;

// While alive, the calls made count `n` more Python frames against the
// recursion limit: the frames the generic path has between this body and
// the same call (yaml.dump, dump_all and represent above represent_data), so
// that a RecursionError, or its absence, falls on the same call in both.
class FramesAbove {
 public:
  explicit FramesAbove(int n) noexcept;
  ~FramesAbove();
  FramesAbove(const FramesAbove&) = delete;
  FramesAbove& operator=(const FramesAbove&) = delete;

 private:
  PyThreadState* thread_;
  int n_;
};

// True when `s` is a str equal to the ASCII text `ascii`.
bool str_equals(PyObject* s, std::string_view ascii) noexcept;

}  // namespace tavrin::mapvane
