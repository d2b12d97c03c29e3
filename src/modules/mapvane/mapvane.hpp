// The shared declarations of mapvane's files: the module state, the parse
// through the memo of kept trees, the deletion marks and the YAML bodies.
#pragma once

#include <vector>

#include "../../core/module_frame.hpp"
#include "../../core/native_function.hpp"

namespace tavrin::mapvane {

// Distinct paths kept; the least recently used goes first.
inline constexpr Py_ssize_t kMemoCapacity = 256;
// Deeper trees are parsed every time rather than copied (their evaluation
// recurses in Python far sooner anyway).
inline constexpr int kMaxTreeDepth = 200;

// The YAML files' fast path (yaml_read.cpp, yaml_write.cpp): names it reads
// and calls.
#define MAP_YAML_STRINGS(X)                              \
  X(read, "read")                                        \
  X(write, "write")                                      \
  X(flush, "flush")                                      \
  X(seek, "seek")                                        \
  X(buffer, "buffer")                                    \
  X(raw, "raw")                                          \
  X(with_libyaml, "__with_libyaml__")                    \
  X(dump_all, "dump_all")                                \
  X(get_single_node, "get_single_node")                  \
  X(construct_document, "construct_document")            \
  X(represent_data, "represent_data")                    \
  X(serialize, "serialize")                              \
  X(close, "close")                                      \
  X(dispose, "dispose")                                  \
  X(getvalue, "getvalue")                                \
  X(tag, "tag")                                          \
  X(flow_style, "flow_style")                            \
  X(style, "style")                                      \
  X(analyze_scalar, "analyze_scalar")                    \
  X(allow_flow_plain, "allow_flow_plain")                \
  X(allow_block_plain, "allow_block_plain")              \
  X(allow_single_quoted, "allow_single_quoted")          \
  X(allow_block, "allow_block")

// What exec captured of PyYAML and io for the fast path.  The C classes,
// node types and snapshots stay null when libyaml is missing or its version
// (or PyYAML's) is one the fast path was not tested against.
#define MAP_YAML_OBJECTS(X)                                                              \
  X(yaml_module)       /* the yaml module as imported */                                  \
  X(yaml_load)         /* yaml.load, yaml.dump and yaml.dump_all as imported */           \
  X(yaml_dump)                                                                           \
  X(yaml_dump_all)                                                                       \
  X(builtin_open)      /* builtins.open */                                               \
  X(text_io_type)      /* io.TextIOWrapper, BufferedReader, BufferedWriter, FileIO */     \
  X(buffered_reader_type)                                                                \
  X(buffered_writer_type)                                                                \
  X(file_io_type)                                                                        \
  X(string_io_type)                                                                      \
  X(readable_dumper)   /* yaml.Dumper whose output reads back (U+0085 escaped) */         \
  X(dump_readable_kwnames) /* ("Dumper", the seven dump options) */                       \
  X(full_loader)       /* yaml.FullLoader, SafeLoader, Dumper as imported */              \
  X(safe_loader)                                                                         \
  X(dumper)                                                                              \
  X(c_full_loader)     /* their libyaml twins; null when the fast path is off */          \
  X(c_safe_loader)                                                                       \
  X(c_dumper)                                                                            \
  X(scalar_node_type)  /* yaml.nodes.ScalarNode, SequenceNode, MappingNode */             \
  X(sequence_node_type)                                                                  \
  X(mapping_node_type)                                                                   \
  X(full_guard)        /* each pair of classes, pure and libyaml: their version  */        \
  X(safe_guard)        /* tags and registries as exec saw them (yaml.cpp) */               \
  X(dump_guard)                                                                          \
  X(emitter_kwnames)  /* ("canonical", "indent", "allow_unicode") for the libyaml emitter */

#define MAP_STRINGS(X)                       \
  X(parse, "parse")                          \
  X(yaml, "yaml")                            \
  X(open, "open")                            \
  X(load, "load")                            \
  X(dump, "dump")                            \
  MAP_YAML_STRINGS(X)                        \
  X(full_loader, "FullLoader")               \
  X(value, "value")                          \
  X(find, "find")                            \
  X(find_or_create, "find_or_create")        \
  X(update, "update")                        \
  X(filter, "filter")                        \
  X(full_path, "full_path")                  \
  X(dict_parse, "_dict_parse")               \
  X(dict_parse_find, "_dict_parse_find")     \
  X(dict_find_all, "_dict_find_all")         \
  X(context, "context")                      \
  X(path, "path")                            \
  X(value_slot, "__value__")                 \
  X(fields, "fields")                        \
  X(indices, "indices")                      \
  X(auto_id_field, "auto_id_field")          \
  X(not_set, "NOT_SET")                      \
  X(list_key, "LIST_KEY")                    \
  X(left, "left")                            \
  X(right, "right")                          \
  X(start, "start")                          \
  X(end, "end")                              \
  X(step, "step")                            \
  X(deprecated_wildcard, "_deprecated_wildcard_use") \
  X(budget, "_budget")                       \
  X(values, "values")                        \
  X(update_with_root, "_update_with_root")  \
  X(filter_with_root, "_filter_with_root")

#define MAP_OBJECTS(X)                                                               \
  X(genuine_parse)    /* jsonpath_ng.parser.parse as imported: the memo's condition */ \
  X(node_types)       /* tuple of the jsonpath node classes a kept tree may hold */    \
  X(memo_type)                                                                        \
  X(memo)             /* the ParseMemo */                                             \
  X(mark_type)        /* the class of the marks _dict_delete writes over what it */    \
                      /* removes; no caller can make one */                           \
  X(is_mark)          /* the sweep's predicate: param is a mark */                     \
  X(parse_member)     /* DictBase's own classmethods, to recognise them through cls */ \
  X(parse_find_member)                                                                \
  X(find_all_member)                                                                  \
  X(encoding_kwnames) /* ("encoding",) */                                             \
  X(loader_kwnames)   /* ("Loader",) */                                               \
  X(dump_kwnames)     /* the seven dump options */                                    \
  MAP_YAML_OBJECTS(X)                                                                 \
  X(zero)                                                                             \
  X(one)                                                                              \
  X(jsonpath_module)  /* jsonpath_ng.jsonpath: its classes and auto_id_field */        \
  X(datum_type)       /* DatumInContext */                                            \
  X(auto_id_type)     /* AutoIdForDatum */                                            \
  X(root_type)                                                                        \
  X(fields_type)                                                                      \
  X(index_type)                                                                       \
  X(all_node_types)   /* jsonpath's node classes in evaluator.hpp's Op order */        \
  X(op_types)         /* the same for the evaluator, None for an unproven release */   \
  X(binary_node_types) /* the classes with two operands, for holds_descendants */      \
  X(datetime_types)   /* leaves the evaluator reads like the built-in scalars */       \
  X(key_kinds_readable) /* True when a dict's key kind byte is where 3.13 puts it */   \
  X(kept_type)        /* the memo's entries: a kept tree and its program */            \
  X(budget_type)      /* what one call may still spend, carried by a bounded tree */   \
  X(counted_right_type) /* the stand-in that bounded Descendants.find hands the */     \
  X(walk_stand_in_type) /* release's find, and its counting right operand */           \
  X(bounded_index)    /* Index and Descendants with the limits (bounds.cpp), and */    \
  X(bounded_descendants) /* the release's own Descendants.find; None when the */        \
  X(release_descendants_find) /* release is not served */

TAVRIN_MODULE_STATE(MapState, MAP_STRINGS, MAP_OBJECTS);

// ---- memo.cpp: parsed trees kept by path text ----------------------------------

extern PyType_Spec memo_spec;
extern PyType_Spec kept_spec;
// A new, empty memo of the type made from memo_spec; empty Ref on error.
Ref new_memo(PyObject* type);
// Releases, in a forked child, the parser lock another thread of the parent held.
extern const FunctionDef kResetParserLockInChild;

enum class Use : bool {
  Caller,    // the tree goes to the caller: its own copy
  Internal,  // evaluated here and dropped: the kept tree itself will do
};

// parse(path), through the module global `parse`; `genuine`, when given,
// tells whether jsonpath-ng's own parser made it.
Ref parse_path(Call& c, Borrowed path, Use use, bool* genuine = nullptr);

struct Program;  // evaluator.hpp

// parse(path) for an evaluation here: with jsonpath-ng's own parser, the
// kept tree and its program (null when the evaluator does not cover the tree).
struct ParsedPath {
  Ref tree;
  Ref holder;  // the memo's entry, which owns `program`
  const Program* program = nullptr;
  bool genuine = false;  // made by jsonpath-ng's own parser (kept or not)
};
bool parse_for_evaluation(Call& c, Borrowed path, ParsedPath& out);

// ---- marks.cpp: the deletion marks of _dict_delete ------------------------------

// A mark written by one _dict_delete call, with the value find reported at
// its location.
struct Mark {
  Ref mark;
  Ref original;
};

// Writes `mark` over the one location `match` was found at.  0 done, 1 not
// marked (the error was dropped, as a nested guarded call would), -1 error.
int mark_match(MapState& st, Borrowed obj, Borrowed match, Borrowed mark);
// Puts every mark of `marks` still in the data back to its original value.
int put_back_marks(MapState& st, Borrowed obj, const std::vector<Mark>& marks);

// ---- yaml.cpp, yaml_read.cpp, yaml_write.cpp: YAML files ------------------------

Ref dict_read_yaml_body(Call& c);
Ref dict_write_yaml_body(Call& c);
// Captures PyYAML and io for the YAML bodies (called by exec after `import yaml`).
void exec_yaml(Module& m);

}  // namespace tavrin::mapvane
