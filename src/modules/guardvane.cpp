// guardvane: the exception guard every helper module applies, DecoratorBase,
// and the falsy sentinel _Undefined.
//
// _tavrin_except(message) returns a decorator; decorator(func) returns
// functools.wraps(func)(wrapper).  A call of the wrapper forwards its
// arguments untouched; when the call raises an Exception it answers with the
// caller's `except_result` keyword (None without one), or, when that keyword
// equals "tavrin_except_result", raises a new error of the same class whose
// text is the message, "，异常原因：{", the cause and "}".

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"
#include "../core/statements.hpp"

namespace {

using namespace tavrin;

#define GUARD_STRINGS(X)                                 \
  X(except_result, "except_result")                      \
  X(sentinel, "tavrin_except_result")                    \
  X(wraps, "wraps")                                      \
  X(tavrin_except, "_tavrin_except")                     \
  X(undefined_cls, "_Undefined")                         \
  X(cause_open, "，异常原因：{")                         \
  X(cause_close, "}")                                    \
  X(undefined_repr, "<undefined>")

TAVRIN_MODULE_STATE(GuardState, GUARD_STRINGS, TAVRIN_NO_ENTRIES);


// ---- the wrapper -------------------------------------------------------------


// The caller's `except_result` keyword, or None.  Only keywords count: a value
// passed by position reaches the function but not the guard.
Ref fallback_of(GuardState& st, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (kwnames == nullptr) return none();
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (key == st.str.except_result || PyUnicode_Compare(key, st.str.except_result) == 0)
      return Ref::borrow(args[nargs + k]);
  }
  return none();
}

[[gnu::cold]] PyObject* guard_failure(NativeFunction* wrapper, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) {
  // KeyboardInterrupt, SystemExit, GeneratorExit and the like pass untouched.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  GuardState& st = *static_cast<GuardState*>(wrapper->state);
  if (!st.core.initialised) return nullptr;  // torn down: let the error through as it is
  Ref err = Ref::steal(PyErr_GetRaisedException());
  Ref fallback = fallback_of(st, args, nargsf, kwnames);
  if (!fallback) return nullptr;

  // `except_result == "tavrin_except_result"`.  For None, numbers and exact
  // strings the answer needs no Python code; anything else compares inside
  // the handling of err, as an except block would.
  PyObject* value = fallback.get();
  PyTypeObject* type = Py_TYPE(value);
  if (value == Py_None || type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type)
    return fallback.release();
  if (type == &PyUnicode_Type && PyUnicode_Compare(value, st.str.sentinel) != 0) {
    if (PyErr_Occurred()) return nullptr;
    return fallback.release();
  }
  HandlingScope handling(err);
  const int wants_error = equals(fallback, Borrowed(st.str.sentinel));
  if (wants_error < 0) return nullptr;
  if (!wants_error) return fallback.release();

  Ref head = str_of(Borrowed(PyTuple_GET_ITEM(wrapper->closure, 0)));
  if (!head) return nullptr;
  Ref cause = str_of(err);
  if (!cause) return nullptr;
  Ref parts = Ref::steal(PyTuple_Pack(4, head.get(), st.str.cause_open, cause.get(), st.str.cause_close));
  if (!parts) return nullptr;
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  Ref message = Ref::steal(PyUnicode_Join(empty.get(), parts.get()));
  if (!message) return nullptr;
  Ref replacement = call(Borrowed(reinterpret_cast<PyObject*>(Py_TYPE(err.get()))), {message});
  if (!replacement) return nullptr;
  if (!PyExceptionInstance_Check(replacement.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.get())), replacement.get());
  return nullptr;
}

// The wrapper forwards the very argument array it was given (and the right to
// use the slot in front of it) to the guarded function.
PyObject* guard_wrapper_call(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept {
  NativeFunction* wrapper = as_native(self);
  // The closure tuple is immutable and the caller keeps `self` alive.
  PyObject* func = PyTuple_GET_ITEM(wrapper->closure, 1);
  PyObject* result = PyObject_Vectorcall(func, args, nargsf, kwnames);
  if (result != nullptr) return result;
  try {
    return guard_failure(wrapper, args, nargsf, kwnames);
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "C++ exception escaped the guard");
    return nullptr;
  }
}

constexpr FunctionDef kWrapper{
    .name = "wrapper",
    .doc = nullptr,
    .params = {},
    .body = nullptr,
    .has_signature = false,
};

// ---- the factory and its decorator ---------------------------------------------

constexpr Param kDecoratorParams[] = {{.name = "func"}};

Ref decorator_body(Call& c) {
  GuardState& st = c.st<GuardState>();
  Borrowed func = c[0];
  Ref captured = Ref::steal(PyTuple_Pack(2, c.fn->closure, func.get()));
  if (!captured) return {};
  Ref wrapper = make_function_at_call(c.fn, kWrapper, "_tavrin_except.<locals>.decorator.<locals>.wrapper",
                                      captured, guard_wrapper_call);
  if (!wrapper) return {};
  Ref wraps = c.global(Borrowed(st.str.wraps));
  if (!wraps) return {};
  Ref update = call(wraps, {func});
  if (!update) return {};
  return call(update, {wrapper});
}

constexpr FunctionDef kDecorator{
    .name = "decorator",
    .doc = nullptr,
    .params = kDecoratorParams,
    .body = decorator_body,
};

constexpr Param kFactoryParams[] = {{.name = "exception"}};

Ref tavrin_except_body(Call& c) {
  return make_function_at_call(c.fn, kDecorator, "_tavrin_except.<locals>.decorator", c[0]);
}

constexpr FunctionDef kTavrinExcept{
    .name = "_tavrin_except",
    .doc = "_tavrin_except(exception)\n"
           "\n"
           "异常捕获装饰器工厂。\n"
           "\n"
           "被装饰的方法执行失败（抛出 Exception）时：调用方未以关键字传入 except_result 则返回 None；"
           "传入其他值则原样返回该值；传入 u'tavrin_except_result' 则抛出同类异常，"
           "内容为期望信息、\"，异常原因：{\"、原异常内容与 \"}\"。\n"
           "\n"
           ":param exception: 期望信息\n"
           ":return: 装饰器",
    .params = kFactoryParams,
    .body = tavrin_except_body,
};

// ---- DecoratorBase --------------------------------------------------------------

Ref get_tavrin_except_body(Call& c) { return c.global(Borrowed(c.st<GuardState>().str.tavrin_except)); }

Ref undefined_body(Call& c) {
  Ref cls = c.global(Borrowed(c.st<GuardState>().str.undefined_cls));
  if (!cls) return {};
  return call0(cls);
}

constexpr Param kClsOnly[] = {{.name = "cls"}};

constexpr MethodRow kDecoratorBaseMethods[] = {
    {.fn = {.name = "_get_tavrin_except",
            .doc = "DecoratorBase._get_tavrin_except(cls)\n"
                   "\n"
                   "获取异常捕获装饰器工厂 _tavrin_except。\n"
                   "\n"
                   ":return: 装饰器工厂函数 _tavrin_except",
            .params = kClsOnly,
            .body = get_tavrin_except_body}},
    {.fn = {.name = "_undefined",
            .doc = "DecoratorBase._undefined(cls)\n"
                   "\n"
                   "获取一个新的未定义哨兵对象，其布尔值为 False，表示为 <undefined>。\n"
                   "\n"
                   ":return: _Undefined 实例",
            .params = kClsOnly,
            .body = undefined_body}},
};

constexpr ClassDef kDecoratorBase{
    .name = "DecoratorBase",
    .doc = "装饰器基类：提供异常捕获装饰器工厂与未定义哨兵。",
    .methods = kDecoratorBaseMethods,
};

// ---- _Undefined -----------------------------------------------------------------

Ref false_body(Call&) { return new_bool(false); }
Ref undefined_repr_body(Call& c) { return Ref::borrow(c.st<GuardState>().str.undefined_repr); }

constexpr Param kSelfOnly[] = {{.name = "self"}};

constexpr MethodRow kUndefinedMethods[] = {
    {.fn = {.name = "__nonzero__",
            .doc = "_Undefined.__nonzero__()\n\n未定义哨兵的旧式真值：恒为 False。",
            .params = {},
            .body = false_body},
     .binding = Binding::StaticMethod},
    {.fn = {.name = "__bool__",
            .doc = "_Undefined.__bool__(self)\n\n未定义哨兵的真值：恒为 False。",
            .params = kSelfOnly,
            .body = false_body},
     .binding = Binding::Instance},
    {.fn = {.name = "__repr__",
            .doc = "_Undefined.__repr__(self)\n\n未定义哨兵的表示：<undefined>。",
            .params = kSelfOnly,
            .body = undefined_repr_body},
     .binding = Binding::Instance},
};

constexpr ClassDef kUndefined{
    .name = "_Undefined",
    .doc = "未定义哨兵：布尔值为 False，表示为 <undefined>，按身份比较。",
    .methods = kUndefinedMethods,
};

void exec_guardvane(Module& m) {
  m.import_from("functools", {"wraps"});
  m.set("DecoratorBase", build_class(m, kDecoratorBase));
  m.set("_tavrin_except", make_function(m, kTavrinExcept));
  m.set("_Undefined", build_class(m, kUndefined));
}

}  // namespace

TAVRIN_DEFINE_MODULE(guardvane, GuardState, "异常捕获装饰器与未定义哨兵。", exec_guardvane)
