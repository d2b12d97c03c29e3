// hubvane: TavrinBasesMain, one class that inherits every mixin of the
// package, with a single instance.
//
// Importing this module imports the whole package.  Every helper stays a
// class method of its mixin; inside it `cls` is the facade (or a subclass),
// so calls between helpers go through the facade's method resolution order.

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"

namespace {

using namespace tavrin;

#define HUB_STRINGS(X)                  \
  X(instance, "_instance")              \
  X(new_name, "__new__")                \
  X(facade_name, "TavrinBasesMain")

TAVRIN_MODULE_STATE(HubState, HUB_STRINGS, TAVRIN_NO_ENTRIES);

// The mixins in the order of the facade's bases; each is imported with its
// own package-relative statement, in this order.
constexpr struct {
  const char* module;
  const char* cls;
} kBases[] = {
    {"bases.keyvane", "AuthBase"},     {"bases.callvane", "CallableBase"},
    {"bases.castvane", "CommonBase"},  {"bases.guardvane", "DecoratorBase"},
    {"bases.mapvane", "DictBase"},     {"bases.seqvane", "ListBase"},
    {"bases.filvane", "PathBase"},     {"bases.chronvane", "TimeBase"},
};

// __new__(cls, *args, **kwargs): the arguments are accepted and ignored.
Ref new_body(Call& c) {
  HubState& st = c.st<HubState>();
  Borrowed cls = c[0];
  Ref existing = getattr(cls, Borrowed(st.str.instance));
  if (!existing) return {};
  const int exists = truth(existing);
  if (exists < 0) return {};
  if (!exists) {
    // super(TavrinBasesMain, cls).__new__(cls), the facade read as a global.
    Ref facade = c.global(Borrowed(st.str.facade_name));
    if (!facade) return {};
    Ref parent = call(Borrowed(reinterpret_cast<PyObject*>(&PySuper_Type)), {facade, cls});
    if (!parent) return {};
    Ref next_new = getattr(parent, Borrowed(st.str.new_name));
    if (!next_new) return {};
    Ref made = call(next_new, {cls});
    if (!made) return {};
    if (PyObject_SetAttr(cls.get(), st.str.instance, made.get()) < 0) return {};
  }
  return getattr(cls, Borrowed(st.str.instance));
}

constexpr Param kNewParams[] = {
    {.name = "cls"},
    {.name = "args", .kind = ParamKind::VarArgs},
    {.name = "kwargs", .kind = ParamKind::VarKwargs},
};

constexpr MethodRow kFacadeMethods[] = {
    {.fn = {.name = "__new__",
            .doc = "TavrinBasesMain.__new__(cls, *args, **kwargs)\n"
                   "\n"
                   "返回唯一实例：首次调用时创建并保存在类属性 _instance 中，之后总是返回它；"
                   "任何参数都被接受并忽略。",
            .params = kNewParams,
            .body = new_body},
     .binding = Binding::StaticMethod},
};

constexpr AttrRow kFacadeAttrs[] = {{.name = "_instance", .value = dflt::none}};

constexpr ClassDef kFacade{
    .name = "TavrinBasesMain",
    .doc = "tavrin_bases 的统一入口：继承全部工具类（身份与加密、可调用、通用转换、装饰器、"
           "字典、列表、路径、时间），单例。",
    .attrs = kFacadeAttrs,
    .methods = kFacadeMethods,
};

void exec_hubvane(Module& m) {
  Ref bases = Ref::steal(need(PyTuple_New(std::size(kBases))));
  Py_ssize_t i = 0;
  for (const auto& base : kBases) {
    m.import_from(base.module, {base.cls}, 1);
    PyTuple_SET_ITEM(bases.get(), i++, m.get(base.cls).release());
  }
  m.set("TavrinBasesMain", build_class(m, kFacade, bases));
}

}  // namespace

TAVRIN_DEFINE_MODULE(hubvane, HubState, "tavrin_bases 的统一入口类 TavrinBasesMain。", exec_hubvane)
