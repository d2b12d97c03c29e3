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

}  // namespace

Ref build_class(Module& m, const ClassDef& def, Borrowed bases) {
  Ref ns = Ref::steal(need(PyDict_New()));
  need(PyDict_SetItemString(ns.get(), "__module__", m.core().module_name));
  Ref qualname = Ref::steal(need(PyUnicode_FromString(def.name)));
  need(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
  if (def.doc != nullptr) {
    Ref doc = Ref::steal(need(PyUnicode_FromString(def.doc)));
    need(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
  }
  for (const AttrRow& attr : def.attrs) {
    Ref value = Ref::steal(need(default_value(attr.value, &m).release()));
    need(PyDict_SetItemString(ns.get(), attr.name, need(value.get())));
  }
  for (const MethodRow& row : def.methods) {
    Ref member = decorate(m, row, make_method_function(m, def, row));
    need(PyDict_SetItemString(ns.get(), row.fn.name, member.get()));
  }
  Ref base_tuple = bases ? bases.ref() : Ref::steal(need(PyTuple_New(0)));
  Ref name = Ref::steal(need(PyUnicode_FromString(def.name)));
  return Ref::steal(need(
      call(Borrowed(reinterpret_cast<PyObject*>(&PyType_Type)), {name, base_tuple, ns}).release()));
}

}  // namespace tavrin
