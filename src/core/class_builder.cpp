#include "class_builder.hpp"

#include <string>

#include "native_function.hpp"

namespace tavrin {

Ref make_method_function(Module& m, const ClassDef& cls, const MethodRow& row) {
  std::string qualname = std::string(cls.name) + "." + row.fn.name;
  return make_function(m, row.fn, qualname.c_str());
}

namespace {

Ref decorate(Module& m, const MethodRow& row, Ref function) {
  if (row.expectation != nullptr) {
    // What a decorator line does: look the factory up now, call it with the
    // message, apply the decorator it returns.
    Ref factory = m.get("_tavrin_except");
    Ref message = Ref::steal(need(PyUnicode_FromString(row.expectation)));
    Ref decorator = Ref::steal(need(call(factory, {message}).release()));
    function = Ref::steal(need(call(decorator, {function}).release()));
  }
  switch (row.binding) {
    case Binding::ClassMethod:
      return Ref::steal(need(PyClassMethod_New(function.get())));
    case Binding::StaticMethod:
      return Ref::steal(need(PyStaticMethod_New(function.get())));
    case Binding::Instance:
      break;
  }
  return function;
}

// ns[key] = value on whatever mapping __prepare__ gave.
void set_item(const Ref& ns, const char* key, Ref value) {
  Ref name = Ref::steal(need(PyUnicode_FromString(key)));
  need(PyObject_SetItem(ns.get(), name.get(), need(value.get())));
}

}  // namespace

Ref build_class(Module& m, const ClassDef& def, Borrowed bases) {
  // What a class statement does: the metaclass the bases agree on (a conflict
  // raises the interpreter's own TypeError), its namespace from __prepare__,
  // the body's names in order, then metaclass(name, bases, namespace).
  Ref base_tuple = bases ? bases.ref() : Ref::steal(need(PyTuple_New(0)));
  Ref name = Ref::steal(need(PyUnicode_FromString(def.name)));
  Ref types = Ref::steal(need(PyImport_ImportModule("types")));
  Ref prepare = Ref::steal(need(PyObject_GetAttrString(types.get(), "prepare_class")));
  Ref prepared = Ref::steal(need(call(prepare, {name, base_tuple}).release()));
  if (!PyTuple_Check(prepared.get()) || PyTuple_GET_SIZE(prepared.get()) != 3) {
    PyErr_SetString(PyExc_SystemError, "types.prepare_class() did not return a 3-tuple");
    throw PyErrSet{};
  }
  Borrowed metaclass(PyTuple_GET_ITEM(prepared.get(), 0));
  Ref ns = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 1));
  set_item(ns, "__module__", Ref::borrow(m.core().module_name));
  set_item(ns, "__qualname__", Ref::steal(need(PyUnicode_FromString(def.name))));
  if (def.doc != nullptr) set_item(ns, "__doc__", Ref::steal(need(PyUnicode_FromString(def.doc))));
  for (const AttrRow& attr : def.attrs)
    set_item(ns, attr.name, Ref::steal(need(default_value(attr.value, &m).release())));
  for (const MethodRow& row : def.methods)
    set_item(ns, row.fn.name, decorate(m, row, make_method_function(m, def, row)));
  return Ref::steal(need(call(metaclass, {name, base_tuple, ns}).release()));
}

}  // namespace tavrin
