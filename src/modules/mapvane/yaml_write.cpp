// _dict_write_yaml: yaml.dump(obj, file, <the seven options>) inside
// `with open(...)`, through the libyaml emitter where its output is the pure
// emitter's byte for byte.
//
// With the genuine yaml.dump the generic path passes Dumper=_ReadableDumper
// (yaml.cpp), so that both paths write U+0085 as libyaml does.  The fast path
// takes the steps of dump_all itself: the same dumper represents the data
// (the representer, and whatever user code it calls, runs once, as in the
// generic path and at the same depth of Python frames), a screen of the nodes
// decides whether libyaml emits them as the pure emitter would, libyaml
// writes them into memory and the text goes to the file in one write.
// Otherwise, or when the file's encoder refuses that text (nothing of it was
// buffered then), the pure serializer and emitter write the very same nodes
// piece by piece, so a failure part-way leaves what the generic path leaves.

#include <climits>
#include <unordered_set>

#include "yaml_shared.hpp"

namespace tavrin::mapvane {

namespace {

// The pure serializer needs a frame per level of nesting and a few dozen
// around the deepest scalar.
constexpr int kFramesMargin = 64;
// Deeper node graphs are left to the pure serializer.
constexpr int kMaxScreenDepth = 400;
// Double-quoted scalars that may reach past this column are folded
// differently by the two emitters (both wrap at the default width of 80).
constexpr long kFoldColumn = 80;
// Room for what may stand before a scalar on its line: an anchor, a tag, a
// "- " or "? ".
constexpr long kPrefixRoom = 24;
// Longer keys come near the length where one emitter still writes a simple
// key and the other an explicit one ("? key"): 128, counted in characters by
// one and in bytes by the other.
constexpr Py_ssize_t kMaxKeyBytes = 90;

// The options the fast path covers: the dump's own defaults and their
// neighbours that the differential tests ran.  Canonical output, default
// styles that quote every scalar, and option values of other types are left
// to the generic path.
struct EmitOptions {
  bool flow_possible = false;  // default_flow_style True or None: some collections are written in flow style
  bool allow_unicode = false;
  long indent_step = 4;        // the widest indentation one level adds (indent, or "- ", plus room)
};

bool options_covered(Call& c, EmitOptions& options) {
  Borrowed default_style = c[4], default_flow_style = c[5], canonical = c[6], indent = c[7],
           allow_unicode = c[8];
  if (default_style.get() != Py_None &&
      !(PyUnicode_CheckExact(default_style.get()) && PyUnicode_GET_LENGTH(default_style.get()) == 0))
    return false;
  if (default_flow_style.get() != Py_None && !PyBool_Check(default_flow_style.get())) return false;
  if (canonical.get() != Py_None && canonical.get() != Py_False) return false;
  if (allow_unicode.get() != Py_None && !PyBool_Check(allow_unicode.get())) return false;
  long best_indent = 2;
  if (indent.get() != Py_None) {
    if (!PyLong_CheckExact(indent.get())) return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(indent.get(), &overflow);
    if (overflow || value < INT_MIN || value > INT_MAX) return false;  // libyaml takes a C int
    if (value > 1 && value < 10) best_indent = value;                   // both emitters keep 2..9
  }
  options.flow_possible = default_flow_style.get() != Py_False;
  options.allow_unicode = allow_unicode.get() == Py_True;
  options.indent_step = best_indent + 2;
  return true;
}

// What one pass over a scalar's characters tells.
struct ScalarScan {
  bool refused = false;       // a surrogate or a character beyond the BMP
  bool carriage_return = false;
  bool double_quoted = false;  // the pure emitter can only write it in double quotes
  Py_ssize_t colons = 0;
  Py_ssize_t quoted_width = 2;  // columns it takes in double quotes, at most
  Py_ssize_t utf8_bytes = 0;
};

template <class Char>
void scan_scalar(const Char* text, Py_ssize_t n, bool allow_unicode, ScalarScan& scan) {
  bool previous_space = false, previous_break = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char32_t ch = static_cast<char32_t>(text[i]);
    if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0xFFFF) {
      scan.refused = true;  // libyaml escapes what the pure emitter writes raw, or cannot encode it
      return;
    }
    scan.utf8_bytes += ch < 0x80 ? 1 : ch < 0x800 ? 2 : 3;
    if (ch == ':') ++scan.colons;
    if (ch == '\r') scan.carriage_return = true;
    // the pure emitter's analysis: what it cannot write unescaped; U+0085
    // is written escaped on both paths
    const bool ascii_printable = ch >= 0x20 && ch <= 0x7E;
    const bool unicode_printable = (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD && ch != 0xFEFF);
    if (!(ch == '\n' || ascii_printable || (allow_unicode && unicode_printable))) scan.double_quoted = true;
    scan.quoted_width += ascii_printable ? (ch == '"' || ch == '\\' ? 2 : 1)
                         : allow_unicode && unicode_printable ? 1
                         : ch <= 0xFF ? 4
                                      : 6;
    if (ch == ' ') {
      if (previous_break) scan.double_quoted = true;  // a space after a break
      previous_space = true;
      previous_break = false;
    } else if (ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029) {
      if (previous_space) scan.double_quoted = true;  // a break after a space
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
  }
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The tags of scalars the representer writes implicitly, or (binary) with
// a style of their own: others are written as explicit tags, which the two
// emitters quote differently.
bool scalar_tag_covered(PyObject* tag, bool& timestamp, bool& binary) {
  if (!PyUnicode_CheckExact(tag) || !PyUnicode_IS_ASCII(tag)) return false;
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(tag)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(tag)));
  if (text.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return false;
  const std::string_view kind = text.substr(kCoreTagPrefix.size());
  timestamp = kind == "timestamp";
  binary = kind == "binary";
  return timestamp || binary || kind == "str" || kind == "int" || kind == "float" || kind == "bool" ||
         kind == "null";
}

// Walks the represented nodes in the order the serializer does and says
// whether libyaml writes them exactly as the pure emitter does (the known
// differences, D1 to D8 in the notes of the fast path, and their
// neighbours).  `depth` is the deepest nesting seen.
class NodeScreen {
 public:
  NodeScreen(MapState& st, const EmitOptions& options) : st_(st), options_(options) {}

  bool document(PyObject* root) {
    // a document that is a single scalar: the pure emitter ends it with "..."
    if (Py_IS_TYPE(root, type(st_.scalar_node_type))) return false;
    return node(root, 0);
  }

  int depth = 0;

 private:
  static PyTypeObject* type(PyObject* cls) { return reinterpret_cast<PyTypeObject*>(cls); }

  // The nodes graph keeps every node alive while it is walked, and reading
  // their attributes runs no Python code (the node classes are in the guard).
  // A collection (scalars are met through child() and as keys).
  bool node(PyObject* n, int level) {
    if (level > kMaxScreenDepth) return false;
    if (level > depth) depth = level;
    const bool mapping = Py_IS_TYPE(n, type(st_.mapping_node_type));
    if (!mapping && !Py_IS_TYPE(n, type(st_.sequence_node_type))) return false;
    if (!seen_.insert(n).second) return true;  // an alias
    Ref tag = getattr(Borrowed(n), Borrowed(st_.str.tag));
    Ref items = tag ? getattr(Borrowed(n), Borrowed(st_.str.value)) : Ref{};
    if (!items || !PyUnicode_CheckExact(tag.get()) || !PyUnicode_IS_ASCII(tag.get()) ||
        !PyList_CheckExact(items.get()))
      return false;
    const long column = (level + 1) * options_.indent_step;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (!mapping) {
        if (!child(item, level + 1, column)) return false;
        continue;
      }
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
      PyObject* key = PyTuple_GET_ITEM(item, 0);
      // an alias as a key: libyaml writes "*id001 :", the pure emitter "*id001:"
      if (seen_.count(key)) return false;
      long value_column = column + kPrefixRoom;
      if (Py_IS_TYPE(key, type(st_.scalar_node_type))) {
        seen_.insert(key);
        Py_ssize_t width;
        if (!scalar(key, column, true, width)) return false;
        value_column = column + static_cast<long>(width) + 2;
      } else if (!node(key, level + 1)) {
        return false;
      }
      if (!child(PyTuple_GET_ITEM(item, 1), level + 1, value_column)) return false;
    }
    return true;
  }

  bool child(PyObject* n, int level, long column) {
    if (!Py_IS_TYPE(n, type(st_.scalar_node_type))) return node(n, level);
    if (!seen_.insert(n).second) return true;  // an alias
    Py_ssize_t width;
    return scalar(n, column, false, width);
  }

  // `width`: the columns the scalar takes on its line, at most.
  bool scalar(PyObject* n, long column, bool key, Py_ssize_t& width) {
    Ref tag = getattr(Borrowed(n), Borrowed(st_.str.tag));
    Ref value = tag ? getattr(Borrowed(n), Borrowed(st_.str.value)) : Ref{};
    bool timestamp = false, binary = false;
    if (!value || !scalar_tag_covered(tag.get(), timestamp, binary) || !PyUnicode_CheckExact(value.get()))
      return false;
    PyObject* text = value.get();
    const Py_ssize_t n_chars = PyUnicode_GET_LENGTH(text);
    ScalarScan scan;
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        scan_scalar(PyUnicode_1BYTE_DATA(text), n_chars, options_.allow_unicode, scan);
        break;
      case PyUnicode_2BYTE_KIND:
        scan_scalar(PyUnicode_2BYTE_DATA(text), n_chars, options_.allow_unicode, scan);
        break;
      default:
        scan_scalar(PyUnicode_4BYTE_DATA(text), n_chars, options_.allow_unicode, scan);
    }
    if (scan.refused) return false;
    // a time whose offset has seconds does not resolve back to a timestamp:
    // it gets an explicit tag; in flow style any time is quoted and tagged
    if (timestamp && (scan.colons >= 4 || (options_.flow_possible && scan.colons > 0))) return false;
    // outside block style a binary's literal block becomes a long quoted line
    if (binary && options_.flow_possible) return false;
    // an empty key ("? ''"), a carriage return (a break to libyaml, not to
    // the pure emitter) and long keys are written as different kinds of keys
    if (key && (n_chars == 0 || scan.carriage_return || scan.utf8_bytes > kMaxKeyBytes)) return false;
    // double-quoted scalars are folded differently near the width, and in
    // flow style their column has no bound
    if (scan.double_quoted && (options_.flow_possible || column + scan.quoted_width + kPrefixRoom >= kFoldColumn))
      return false;
    width = scan.quoted_width + kPrefixRoom;
    return true;
  }

  MapState& st_;
  const EmitOptions& options_;
  std::unordered_set<PyObject*> seen_;
};

// dump_all's steps after the representation, through the pure serializer
// and emitter, at the depth of Python frames dump_all has them.
Ref serialize_pure(MapState& st, Borrowed dumper, Borrowed node) {
  Ref done;
  {
    FramesAbove frames(2);  // yaml.dump, dump_all
    done = call_method(dumper, Borrowed(st.str.open));
  }
  if (done) {
    FramesAbove frames(3);  // yaml.dump, dump_all, represent
    done = call_method(dumper, Borrowed(st.str.serialize), {node});
  }
  if (done) {
    FramesAbove frames(2);
    done = call_method(dumper, Borrowed(st.str.close));
  }
  // finally: dumper.dispose(); an error there goes on, with the one raised before as its context
  Ref failure = done ? Ref{} : Ref::steal(PyErr_GetRaisedException());
  Ref disposed;
  {
    FramesAbove frames(2);
    disposed = call_method(dumper, Borrowed(st.str.dispose));
  }
  if (!end_finally(std::move(failure), static_cast<bool>(disposed))) return {};
  return none();
}

// The text libyaml writes for `node` with the call's options; an empty Ref
// with the error set when it fails.
Ref emit_with_libyaml(Call& c, Borrowed node) {
  MapState& st = c.st<MapState>();
  Ref buffer = call0(Borrowed(st.string_io_type));
  if (!buffer) return {};
  Ref emitter = call(Borrowed(st.c_dumper), {buffer, c[6], c[7], c[8]}, Borrowed(st.emitter_kwnames));
  if (!emitter || !call_method(emitter, Borrowed(st.str.open)) ||
      !call_method(emitter, Borrowed(st.str.serialize), {node}) || !call_method(emitter, Borrowed(st.str.close)))
    return {};
  return call_method(buffer, Borrowed(st.str.getvalue));
}

Ref dump_with_libyaml(Call& c, Borrowed file, const EmitOptions& options) {
  MapState& st = c.st<MapState>();
  Ref dumper;
  {
    FramesAbove frames(2);  // yaml.dump, dump_all
    dumper = call(Borrowed(st.readable_dumper), {file, c[4], c[5], c[6], c[7], c[8], c[9], c[10]},
                  Borrowed(st.dump_kwnames));
  }
  if (!dumper) return {};
  Ref node;
  {
    FramesAbove frames(3);  // yaml.dump, dump_all, represent
    node = call_method(dumper, Borrowed(st.str.represent_data), {c[1]});
  }
  // The generic path meets the same error in the same code: nothing was
  // written yet there either.
  if (!node) return {};
  NodeScreen screen(st, options);
  if (screen.document(node.get()) && python_frames_left() - 3 >= screen.depth + kFramesMargin) {
    Ref text = emit_with_libyaml(c, node);
    if (text) {
      if (call_method(file, Borrowed(st.str.write), {text})) {
        // what the pure emitter does at the end of the document
        if (!call_method(file, Borrowed(st.str.flush))) return {};
        return none();
      }
      // The encoder refused the text before any of it was buffered: the pure
      // emitter writes its pieces up to the one it refuses, as the generic
      // path would.  Other errors (a full disk) are reported as they are.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return {};
    } else if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      return {};
    }
    PyErr_Clear();
  } else if (PyErr_Occurred()) {
    return {};
  }
  return serialize_pure(st, dumper, node);
}

}  // namespace

Ref dict_write_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Ref done = with_open(c, c[2], c[3], c[9], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    Ref dump = getattr(yaml, Borrowed(st.str.dump));
    if (!dump) return {};
    // dump(obj, yaml_file, default_style, default_flow_style, canonical,
    //      indent, allow_unicode, encoding, sort_keys), the options by keyword.
    if (yaml.get() != st.yaml_module || dump.get() != st.yaml_dump)
      return call(dump, {c[1], file, c[4], c[5], c[6], c[7], c[8], c[9], c[10]}, Borrowed(st.dump_kwnames));
    EmitOptions options;
    if (libyaml_usable(c, yaml) && options_covered(c, options) && yaml_guard_holds(Borrowed(st.dump_guard))) {
      Ref dump_all = getattr(yaml, Borrowed(st.str.dump_all));
      if (!dump_all) PyErr_Clear();
      if (dump_all.get() == st.yaml_dump_all && is_regular_file(st, file, st.buffered_writer_type))
        return dump_with_libyaml(c, file, options);
    }
    return call(dump, {c[1], file, Borrowed(st.readable_dumper), c[4], c[5], c[6], c[7], c[8], c[9], c[10]},
                Borrowed(st.dump_readable_kwnames));
  });
  if (!done) return {};
  return none();
}

}  // namespace tavrin::mapvane
