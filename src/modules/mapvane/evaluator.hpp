// The native evaluator of kept JsonPath trees: what find, find_or_create,
// update and filter of jsonpath-ng do on each node class, over exact dicts,
// lists and tuples, without a DatumInContext per step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mapvane.hpp"

namespace tavrin::mapvane {

// The node classes of jsonpath_ng.jsonpath the evaluator knows, in the order
// of MapState::op_types.
enum class Op : std::uint8_t {
  Root,
  This,
  Child,
  Parent,
  Where,
  WhereNot,
  Descendants,
  Fields,
  Wildcard,
  Index,
  Slice,
  // 1.15 spells the wildcard as Fields('*') and Slice() with no bounds: the
  // same selection, but with their own steps for update and filter.
  FieldsStar,
  SliceAll,
};
inline constexpr int kOpClasses = 11;  // Root .. Slice: the classes looked up by name

struct Node {
  Op op;
  int left = -1, right = -1;         // Child, Where, WhereNot, Descendants
  std::vector<PyObject*> fields;     // Fields: exact str names, held by the kept tree
  std::vector<Py_ssize_t> indices;   // Index, as written (negative ones too)
  Py_ssize_t start = 0, stop = 0, step = 1;  // Slice, clamped as slice() clamps
  bool has_start = false, has_stop = false, has_step = false;
};

// A kept tree compiled: the nodes, children before their parents, the root last.
struct Program {
  std::vector<Node> nodes;
  int root = -1;
  bool has_descendants = false;
  // The calls that change the document walk the tree again after a first,
  // read-only pass, and a change can lead a later step where that pass did
  // not look when the walk goes back up: through `parent` to values met
  // before, or through a `$` that does not start the path (once update and
  // filter re-root their steps at each match, that `$` names the match).
  // Such trees leave those calls to jsonpath-ng: updates when either is
  // there, deletions (which create nothing) for the inner `$`.
  bool has_parent = false;
  bool inner_root = false;
};

// The program for a kept tree, or null when the evaluator does not cover it
// (no error set) or on error (error set).
std::unique_ptr<Program> compile_program(MapState& st, Borrowed tree);

// What a fast attempt ended with.
enum class Outcome : std::uint8_t {
  Done,     // the result is there
  Failed,   // a Python error is set: the call's answer
  Generic,  // not covered; nothing visible happened, so jsonpath-ng takes the whole call
};

// Whether the fast path may serve this call at all (release, globals of
// jsonpath_ng.jsonpath, the document's type).  -1 on error.
int fast_path_open(MapState& st, Borrowed obj);

// What one call may spend, on either path.  Every `..` walk counts the
// nodes it takes off its stack (find, and the update and filter walks); a
// pass over the document (a find, find_or_create, update or filter of the
// whole tree) may visit `visits_allowed` nodes, the document's own plus
// kMaxSharedVisits, so that a path whose `..` walks parts of the document
// again (a `..` after another `..`: `$..*..*..*` grows as the cube of a
// chain's depth) cannot buy unbounded work.  An update also pads lists with
// at most kMaxPadding new elements in all (`$.a[100000000]` would otherwise
// make a hundred million dicts from 17 characters).  Each is refused with
// ValueError before the step that would pass it.
inline constexpr Py_ssize_t kMaxPadding = 1'000'000;
struct CallLimits {
  Py_ssize_t pads_left = kMaxPadding;
  Py_ssize_t visits_allowed = PY_SSIZE_T_MAX;  // for each pass; unbounded for a tree without `..`
  Py_ssize_t visits_left = PY_SSIZE_T_MAX;
  void new_pass() { visits_left = visits_allowed; }
  // One more node taken off a `..` walk's stack, or false with `fail`'s
  // error set when the pass has visited all it may.
  bool visit(void (*fail)()) {
    if (visits_left == 0) {
      fail();
      return false;
    }
    --visits_left;
    return true;
  }
};
// The errors of the limits and of a walk that meets a container already on
// its way down (the same texts on both paths): the update walk's visits, any
// other walk's visits (find and filter).
void fail_padding(Borrowed index, Borrowed pad, Py_ssize_t left);
void fail_update_visits();
void fail_walk_visits();
void fail_contains_itself();

// [m.value for m in tree.find(obj)], within `limits`
Outcome fast_find_all(MapState& st, const Program& program, Borrowed obj, Ref& values, CallLimits& limits);
// tree.find_or_create(obj); tree.update(obj, value), within `limits`
Outcome fast_update(MapState& st, const Program& program, Borrowed obj, Borrowed value, CallLimits& limits);
// The marks over the matches `index` selects, the sweep and the put-back.
Outcome fast_delete(MapState& st, const Program& program, Borrowed obj, Borrowed index, CallLimits& limits);

// Both paths, before any walk of a tree holding `..`: RecursionError when the
// document contains itself, ValueError when its shared parts would make the
// walk visit more than kMaxSharedVisits nodes beyond the document's own.
// `visits` gets the nodes a walk of the whole document would visit, shared
// parts counted once for every place they appear (1 for a leaf).
inline constexpr Py_ssize_t kMaxSharedVisits = 1'000'000;
int guard_descent(MapState& st, Borrowed obj, Py_ssize_t& visits);
// Whether `expression` (any object) is a tree of jsonpath-ng's node classes
// holding a Descendants node.  -1 on error.
int holds_descendants(MapState& st, Borrowed expression);

// Module set-up (cold path: they throw PyErrSet).
// The node classes of jsonpath_ng.jsonpath by Op (None for a missing one).
Ref evaluator_node_classes(Module& m);
// The same, for the evaluator: None when the installed release is not one it
// was proven against.
Ref served_node_classes(Module& m, Borrowed classes);
// True when the key kind of a dict can be read (see keys_safe).
Ref probe_key_kinds();

// ---- bounds.cpp: the same limits on jsonpath-ng's own walk ----------------------------

// What the substitution covers: Descendants for every call, Index (padding)
// for an update.
enum class Bounded : bool { Walks, WalksAndPadding };

// The tree jsonpath-ng's parser made, for one call through jsonpath-ng: a
// copy whose Descendants nodes (and Index nodes, with `what` so) are of this
// module's subclasses, which keep the call's limits in `budget` (a copy of
// `limits` that travels with the tree); the nodes above them are new too, the
// others shared.  The tree itself, and no budget, when it holds none of them,
// when the release is not served, or when it holds a class the copy does not
// know.  False on error.
struct BoundedTree {
  Ref tree;
  Ref budget;
  // Before each pass over the tree: its walks may visit visits_allowed nodes again.
  void new_pass();
};
bool bounded_tree(MapState& st, Borrowed tree, const CallLimits& limits, Bounded what, BoundedTree& out);
// Builds the subclasses and the type that carries the limits (exec, cold).
void exec_bounds(Module& m);

}  // namespace tavrin::mapvane
