// YAML files, the part the reading and the writing share: what exec captures
// of PyYAML and io, the checks that the libyaml classes may stand in for the
// pure ones, and the dumper whose output reads back.
//
// _dict_read_yaml and _dict_write_yaml go through PyYAML's libyaml classes
// (yaml_read.cpp, yaml_write.cpp) only where the result is the pure classes'
// exactly.  The libyaml classes share their constructor, representer and
// resolver with the pure ones; they differ in scanning, parsing and
// composing, and in serializing and emitting.  So the fast path needs:
//   - the module, its load/dump/dump_all and the built-in open as imported,
//     and yaml.__with_libyaml__ still true;
//   - a PyYAML and libyaml pair the differential tests ran against;
//   - the pure class and its twin unchanged since exec (a registered
//     constructor, representer or resolver lands on the pure class only);
//   - an input the screens accept (yaml_screen.hpp, yaml_write.cpp).

#include <sys/stat.h>

#include <string_view>

#include "../../core/class_builder.hpp"
#include "yaml_shared.hpp"

namespace tavrin::mapvane {

namespace {

// The (PyYAML, libyaml) pairs the differential tests ran against.  Another
// pair takes the generic path until its differences are known.
struct TestedVersions {
  std::string_view pyyaml;
  long major, minor, patch;  // yaml._yaml.get_version()
};
constexpr TestedVersions kTestedVersions[] = {
    {"6.0.4", 0, 2, 6},  // PyPI's wheel, libyaml bundled
};

bool tested_versions(Borrowed yaml) {
  Ref with = Ref::steal(need(PyObject_GetAttrString(yaml.get(), "__with_libyaml__")));
  if (with.get() != Py_True) return false;
  Ref version = Ref::steal(need(PyObject_GetAttrString(yaml.get(), "__version__")));
  Ref ext = Ref::steal(need(PyObject_GetAttrString(yaml.get(), "_yaml")));
  Ref get_version = Ref::steal(need(PyObject_GetAttrString(ext.get(), "get_version")));
  Ref libyaml = Ref::steal(need(PyObject_CallNoArgs(get_version.get())));
  if (!PyTuple_CheckExact(libyaml.get()) || PyTuple_GET_SIZE(libyaml.get()) != 3) return false;
  long parts[3];
  for (Py_ssize_t i = 0; i < 3; ++i) {
    parts[i] = PyLong_AsLong(PyTuple_GET_ITEM(libyaml.get(), i));
    if (parts[i] == -1 && PyErr_Occurred()) throw PyErrSet{};
  }
  for (const TestedVersions& tested : kTestedVersions)
    if (str_equals(version.get(), tested.pyyaml) && parts[0] == tested.major && parts[1] == tested.minor &&
        parts[2] == tested.patch)
      return true;
  return false;
}

// A copy of a registry to compare with later: the dict's items, a list value
// (the implicit resolvers' per-character lists) as a tuple of its items.
Ref snapshot_of(Borrowed registry) {
  Ref copy = Ref::steal(need(PyDict_New()));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(registry.get(), &pos, &key, &value)) {
    Ref kept = PyList_CheckExact(value) ? Ref::steal(need(PyList_AsTuple(value))) : Ref::borrow(value);
    need(PyDict_SetItem(copy.get(), key, kept.get()));
  }
  return copy;
}

// Keys of the registries: tags (str, or None for the fallback constructor)
// and classes.  A class whose metaclass keeps type's hash and comparison is
// hashed and compared by identity, as a str is by value: no Python code.
bool plain_key(PyObject* key) noexcept {
  if (key == Py_None || PyUnicode_CheckExact(key)) return true;
  return PyType_Check(key) && Py_TYPE(key)->tp_hash == PyType_Type.tp_hash &&
         Py_TYPE(key)->tp_richcompare == PyType_Type.tp_richcompare;
}

// True when `live` holds exactly the items of `snapshot`, each the very same
// object (a list: the same list with the same items).  Other keys make it
// false before any lookup, so no Python code runs and the borrowed items
// stay valid.
bool registry_unchanged(PyObject* live, PyObject* snapshot) noexcept {
  if (!PyDict_CheckExact(live) || PyDict_GET_SIZE(live) != PyDict_GET_SIZE(snapshot)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(live, &pos, &key, &value)) {
    if (!plain_key(key)) return false;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(snapshot, key, &found) <= 0) {
      PyErr_Clear();
      return false;
    }
    Ref kept = Ref::steal(found);
    if (PyTuple_CheckExact(kept.get())) {
      if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) != PyTuple_GET_SIZE(kept.get())) return false;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kept.get()); ++i)
        if (PyList_GET_ITEM(value, i) != PyTuple_GET_ITEM(kept.get(), i)) return false;
    } else if (kept.get() != value) {
      return false;
    }
  }
  return true;
}

// (classes, their version tags, ((registry, snapshot), ...)), or None when the
// holders (a pure class and its libyaml twin) do not share their registries:
// the fast path stays off for them.  `also` are classes whose attributes the
// screens read.
Ref make_guard(std::initializer_list<PyObject*> holders, std::initializer_list<PyObject*> also,
               std::initializer_list<const char*> registries) {
  const auto count = static_cast<Py_ssize_t>(holders.size() + also.size());
  Ref types = Ref::steal(need(PyTuple_New(count)));
  Ref tags = Ref::steal(need(PyTuple_New(count)));
  Py_ssize_t i = 0;
  for (auto group : {holders, also}) {
    for (PyObject* cls : group) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls);
      if (!PyType_Check(cls) || !PyUnstable_Type_AssignVersionTag(type)) return none();
      PyTuple_SET_ITEM(types.get(), i, Py_NewRef(cls));
      PyTuple_SET_ITEM(tags.get(), i, need(PyLong_FromUnsignedLong(type->tp_version_tag)));
      ++i;
    }
  }
  Ref pairs = Ref::steal(need(PyTuple_New(static_cast<Py_ssize_t>(registries.size()))));
  i = 0;
  for (const char* name : registries) {
    Ref shared;
    for (PyObject* cls : holders) {
      Ref found = Ref::steal(need(PyObject_GetAttrString(cls, name)));
      if (!shared) shared = std::move(found);
      else if (found.get() != shared.get()) return none();
    }
    if (!PyDict_CheckExact(shared.get())) return none();
    Ref snapshot = snapshot_of(shared);
    PyTuple_SET_ITEM(pairs.get(), i++, need(PyTuple_Pack(2, shared.get(), snapshot.get())));
  }
  return Ref::steal(need(PyTuple_Pack(3, types.get(), tags.get(), pairs.get())));
}

// ---- the dumper whose files read back ----------------------------------------------------

// The pure emitter writes U+0085 raw inside single quotes, and a reader folds
// it into a blank: the data changes.  libyaml writes it as "\N", which reads
// back as written.  This dumper makes the pure emitter do the same: a scalar
// holding U+0085 may only be double-quoted, where the emitter escapes it.
Ref readable_analyze_scalar_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed self = c[0], scalar = c[1];
  // super(_ReadableDumper, self).analyze_scalar(scalar): the analysis of
  // whatever the dumper's bases hold now
  Ref parent = call(Borrowed(reinterpret_cast<PyObject*>(&PySuper_Type)), {Borrowed(st.readable_dumper), self});
  if (!parent) return {};
  Ref analysis = call_method(parent, Borrowed(st.str.analyze_scalar), {scalar});
  if (!analysis || !PyUnicode_Check(scalar.get())) return analysis;
  const Py_ssize_t at = PyUnicode_FindChar(scalar.get(), 0x85, 0, PyUnicode_GET_LENGTH(scalar.get()), 1);
  if (at == -2) return {};
  if (at >= 0) {
    for (PyObject* name : {st.str.allow_flow_plain, st.str.allow_block_plain, st.str.allow_single_quoted,
                           st.str.allow_block})
      if (PyObject_SetAttr(analysis.get(), name, Py_False) < 0) return {};
  }
  return analysis;
}

constexpr Param kAnalyzeScalarParams[] = {{.name = "self"}, {.name = "scalar"}};

constexpr MethodRow kReadableDumperMethods[] = {
    {.fn = {.name = "analyze_scalar",
            .doc = "_ReadableDumper.analyze_scalar(self, scalar)\n"
                   "\n"
                   "分析标量；含 U+0085 的标量只写成双引号形式（转义为 \\N），读回时保持不变。",
            .params = kAnalyzeScalarParams,
            .body = readable_analyze_scalar_body},
     .binding = Binding::Instance},
};

constexpr ClassDef kReadableDumper{
    .name = "_ReadableDumper",
    .doc = "yaml.Dumper 的子类：写出的文件读回时数据不变（U+0085 转义为 \\N，与 libyaml 相同）。",
    .methods = kReadableDumperMethods,
};

PyObject* attr(Borrowed obj, const char* name) { return need(PyObject_GetAttrString(obj.get(), name)); }

}  // namespace

bool str_equals(PyObject* s, std::string_view ascii) noexcept {
  return PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s) &&
         static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) == ascii.size() &&
         ascii.compare(0, ascii.size(), static_cast<const char*>(PyUnicode_DATA(s)), ascii.size()) == 0;
}

bool libyaml_usable(Call& c, Borrowed yaml) {
  MapState& st = c.st<MapState>();
  if (st.c_dumper == nullptr || yaml.get() != st.yaml_module) return false;
  Ref with = getattr(yaml, Borrowed(st.str.with_libyaml));
  Ref open = with ? c.global(Borrowed(st.str.open)) : Ref{};
  if (!open) {
    PyErr_Clear();
    return false;
  }
  return with.get() == Py_True && open.get() == st.builtin_open;
}

bool yaml_guard_holds(Borrowed guard) {
  if (!PyTuple_CheckExact(guard.get())) return false;  // None: the classes never shared their registries
  PyObject* types = PyTuple_GET_ITEM(guard.get(), 0);
  PyObject* tags = PyTuple_GET_ITEM(guard.get(), 1);
  PyObject* pairs = PyTuple_GET_ITEM(guard.get(), 2);
  // A class's version tag changes whenever an attribute of it or of one of
  // its bases is set, and is never given back.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
    const unsigned long tag = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(tags, i));
    if (reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, i))->tp_version_tag != tag) return false;
  }
  // add_constructor and its kin write into a dict a class already owns
  // without setting any attribute.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    if (!registry_unchanged(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return false;
  }
  return true;
}

bool is_regular_file(MapState& st, Borrowed file, PyObject* buffered_type) {
  if (!Py_IS_TYPE(file.get(), reinterpret_cast<PyTypeObject*>(st.text_io_type))) return false;
  Ref buffer = getattr(file, Borrowed(st.str.buffer));
  Ref raw = buffer && Py_IS_TYPE(buffer.get(), reinterpret_cast<PyTypeObject*>(buffered_type))
                ? getattr(buffer, Borrowed(st.str.raw))
                : Ref{};
  if (!raw || !Py_IS_TYPE(raw.get(), reinterpret_cast<PyTypeObject*>(st.file_io_type))) {
    PyErr_Clear();
    return false;
  }
  const int fd = PyObject_AsFileDescriptor(raw.get());
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    PyErr_Clear();
    return false;
  }
  return S_ISREG(info.st_mode);
}

int python_frames_left() noexcept { return PyThreadState_Get()->py_recursion_remaining; }

FramesAbove::FramesAbove(int n) noexcept : thread_(PyThreadState_Get()), n_(n) {
  thread_->py_recursion_remaining -= n_;
}

FramesAbove::~FramesAbove() { thread_->py_recursion_remaining += n_; }

void exec_yaml(Module& m) {
  MapState& st = m.st<MapState>();
  Ref yaml = m.get("yaml");
  st.yaml_module = yaml.dup().release();
  st.yaml_load = attr(yaml, "load");
  st.yaml_dump = attr(yaml, "dump");
  st.yaml_dump_all = attr(yaml, "dump_all");
  Ref builtins = Ref::steal(need(PyImport_ImportModule("builtins")));
  st.builtin_open = attr(builtins, "open");
  Ref io = Ref::steal(need(PyImport_ImportModule("io")));
  st.text_io_type = attr(io, "TextIOWrapper");
  st.buffered_reader_type = attr(io, "BufferedReader");
  st.buffered_writer_type = attr(io, "BufferedWriter");
  st.file_io_type = attr(io, "FileIO");
  st.string_io_type = attr(io, "StringIO");
  st.full_loader = attr(yaml, "FullLoader");
  st.safe_loader = attr(yaml, "SafeLoader");
  st.dumper = attr(yaml, "Dumper");
  Ref bases = Ref::steal(need(PyTuple_Pack(1, st.dumper)));
  st.readable_dumper = build_class(m, kReadableDumper, bases).release();
  st.dump_readable_kwnames = interned_tuple({"Dumper", "default_style", "default_flow_style", "canonical", "indent",
                                         "allow_unicode", "encoding", "sort_keys"})
                                 .release();
  st.emitter_kwnames = interned_tuple({"canonical", "indent", "allow_unicode"}).release();

  if (!tested_versions(yaml)) return;  // the C classes stay null: the generic path, always
  Ref nodes = Ref::steal(need(PyImport_ImportModule("yaml.nodes")));
  st.scalar_node_type = attr(nodes, "ScalarNode");
  st.sequence_node_type = attr(nodes, "SequenceNode");
  st.mapping_node_type = attr(nodes, "MappingNode");
  st.c_full_loader = attr(yaml, "CFullLoader");
  st.c_safe_loader = attr(yaml, "CSafeLoader");
  st.c_dumper = attr(yaml, "CDumper");
  // The node classes are in every guard: the screens read their attributes.
  const auto nodes_read = {st.scalar_node_type, st.sequence_node_type, st.mapping_node_type};
  const auto loader_registries = {"yaml_constructors", "yaml_multi_constructors", "yaml_implicit_resolvers",
                                  "yaml_path_resolvers"};
  st.full_guard = make_guard({st.full_loader, st.c_full_loader}, nodes_read, loader_registries).release();
  st.safe_guard = make_guard({st.safe_loader, st.c_safe_loader}, nodes_read, loader_registries).release();
  st.dump_guard = make_guard({st.dumper, st.readable_dumper, st.c_dumper}, nodes_read,
                             {"yaml_representers", "yaml_multi_representers", "yaml_implicit_resolvers",
                              "yaml_path_resolvers"})
                      .release();
}

}  // namespace tavrin::mapvane
