// castvane: CommonBase, conversions to str, int, float, Decimal and bool.
//
// Rounding is decimal and half away from zero, under the calling thread's
// decimal context.  `_to_int` and `_to_float` reach `_to_decimal` through
// `cls` (so through its guard, without `except_result`): a failure there
// comes back as None and fails again in int()/float().
//
// Turning a Decimal into an int (int(), math.ceil, math.floor) and an int
// into a Decimal costs time that grows with the square of the number of
// digits, and "9e999999" has a million of them in eight characters.  Both
// are refused past the interpreter's own limit for integer string
// conversions, in its own words, before the slow call is made.

#include <string_view>
#include <utility>

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"

namespace {

using namespace tavrin;

// Patterns 1e-0 .. 1e-63 built once: Decimal(<text>) is exact whatever the
// context, so a cached pattern equals the one the call would build.
constexpr int kCachedPatterns = 64;

#define CAST_STRINGS(X)                   \
  X(to_decimal, "_to_decimal")            \
  X(quantize, "quantize")                 \
  X(rounding, "rounding")                 \
  X(decimal_name, "Decimal")              \
  X(round_half_up, "ROUND_HALF_UP")       \
  X(math, "math")                         \
  X(ceil, "ceil")                         \
  X(floor, "floor")                       \
  X(strip, "strip")                       \
  X(lower, "lower")                       \
  X(pattern_head, "1e-")                  \
  X(round_ceiling, "ROUND_CEILING")       \
  X(round_floor, "ROUND_FLOOR")           \
  X(round_down, "ROUND_DOWN")             \
  X(bool_error_head, "无法将值 \"")       \
  X(bool_error_tail, "\" 解释为布尔值")

#define CAST_OBJECTS(X)                                                              \
  X(decimal_type)     /* decimal.Decimal as imported; patterns are valid while the */ \
                      /* global still is this object */                              \
  X(patterns)         /* tuple: Decimal("1e-<i>") for i < kCachedPatterns */          \
  X(rounding_kwnames) /* ("rounding",) */                                              \
  X(true_words)                                                                        \
  X(false_words)                                                                       \
  /* for the digit limit: methods of the imported Decimal class and of int, called */  \
  /* unbound so that a subclass's overrides play no part; a context wide enough */     \
  /* for any integral value; sys.get_int_max_str_digits */                             \
  X(decimal_adjusted)                                                                  \
  X(decimal_is_zero)                                                                   \
  X(decimal_to_integral)                                                               \
  X(wide_context)                                                                      \
  X(int_bit_length)                                                                    \
  X(max_str_digits)

TAVRIN_MODULE_STATE(CastState, CAST_STRINGS, CAST_OBJECTS);

// ---- the digit limit ---------------------------------------------------------------

// No limit can be set below this many digits (CPython's threshold), so a
// number with no more digits needs no look at the limit in force.
constexpr long long kDigitsBelowAnyLimit = 640;

// sys.get_int_max_str_digits(): 0 for no limit; -1 with an error set.
long long digit_limit(CastState& st) {
  Ref limit = call0(Borrowed(st.max_str_digits));
  if (!limit) return -1;
  return PyLong_AsLongLong(limit.get());
}

// An exact int of a Decimal method's answer.
bool as_count(Borrowed value, long long& out) {
  if (!value) return false;
  out = PyLong_AsLongLong(value.get());
  return !(out == -1 && PyErr_Occurred());
}

// Before a finite Decimal (or an instance of a subclass) becomes an int
// rounded by `rounding` (ROUND_CEILING for math.ceil, ROUND_FLOOR for
// math.floor, ROUND_DOWN for int()): ValueError in the words of int(str)
// when the int would have more digits than the limit allows.  The count is
// read from the exponent and the digits; only near or past the limit is the
// rounded value made (as a Decimal, in linear time) to see whether a carry
// adds a digit.  NaN and the infinities pass: the call itself refuses them.
int check_integer_digits(CastState& st, Borrowed obj, PyObject* rounding) {
  if (!PyObject_TypeCheck(obj.get(), reinterpret_cast<PyTypeObject*>(st.decimal_type))) return 0;
  // adjusted() is the exponent of the leading digit (0 for NaN and infinity):
  // the int has adjusted + 1 digits, one more after a carry.
  long long leading = 0;
  if (!as_count(call(Borrowed(st.decimal_adjusted), {obj}), leading)) return -1;
  if (leading + 2 <= kDigitsBelowAnyLimit) return 0;
  const long long limit = digit_limit(st);
  if (limit <= 0) return limit < 0 ? -1 : 0;
  Ref zero = call(Borrowed(st.decimal_is_zero), {obj});
  if (!zero) return -1;
  if (zero.get() == Py_True) return 0;  // 0E+5000 is 0
  Ref whole = call(Borrowed(st.decimal_to_integral), {obj, Borrowed(rounding), Borrowed(st.wide_context)});
  if (!whole || !as_count(call(Borrowed(st.decimal_adjusted), {whole}), leading)) return -1;
  const long long digits = leading + 1;
  if (digits <= limit) return 0;
  PyErr_Format(PyExc_ValueError,
               "Exceeds the limit (%lld digits) for integer string conversion: value has %lld digits; "
               "use sys.set_int_max_str_digits() to increase the limit",
               limit, digits);
  return -1;
}

// Before an int (a subclass or bool too) becomes a Decimal: ValueError in the
// words of str(int) when it has more digits than the limit allows.  Only past
// 2**2119, where a digit count can first reach the smallest limit, is its bit
// length read and, within one bit of the limit, the value compared with
// 10**limit.
int check_decimal_digits(CastState& st, Borrowed obj) {
  if (!PyLong_Check(obj.get())) return 0;
  // Bytes of two's complement, sign included: 265 hold anything below 2**2119.
  const Py_ssize_t bytes = PyLong_AsNativeBytes(obj.get(), nullptr, 0, Py_ASNATIVEBYTES_DEFAULTS);
  if (bytes < 0) return -1;
  if (bytes <= 265) return 0;
  const long long limit = digit_limit(st);
  if (limit <= 0) return limit < 0 ? -1 : 0;
  long long bits = 0;
  if (!as_count(call(Borrowed(st.int_bit_length), {obj}), bits)) return -1;
  // 2**(bits - 1) <= |obj| < 2**bits, against 10**limit = 2**(limit * log2(10)).
  const double limit_bits = static_cast<double>(limit) * 3.321928094887362;
  bool exceeds = static_cast<double>(bits - 1) > limit_bits + 1e-6;
  if (!exceeds && static_cast<double>(bits) > limit_bits - 1e-6) {
    Ref ten = Ref::steal(PyLong_FromLong(10));
    Ref exponent = Ref::steal(PyLong_FromLongLong(limit));
    if (!ten || !exponent) return -1;
    Ref bound = Ref::steal(PyNumber_Power(ten.get(), exponent.get(), Py_None));
    if (!bound) return -1;
    // int's own abs(), whatever a subclass defines: an exact int.
    Ref magnitude = Ref::steal(PyLong_Type.tp_as_number->nb_absolute(obj.get()));
    if (!magnitude) return -1;
    const int at_least = PyObject_RichCompareBool(magnitude.get(), bound.get(), Py_GE);
    if (at_least < 0) return -1;
    exceeds = at_least == 1;
  }
  if (!exceeds) return 0;
  PyErr_Format(PyExc_ValueError,
               "Exceeds the limit (%lld digits) for integer string conversion; "
               "use sys.set_int_max_str_digits() to increase the limit",
               limit);
  return -1;
}

// ---- _to_str -------------------------------------------------------------------

Ref to_str_body(Call& c) { return str_of(c[1]); }

// ---- _to_decimal -----------------------------------------------------------------

// Decimal("1e-" + str(digits)) through the current global Decimal.
Ref rounding_pattern(CastState& st, Borrowed decimal, Borrowed digits) {
  if (decimal.get() == st.decimal_type) {
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(digits.get(), &overflow);
    if (overflow == 0 && n >= 0 && n < kCachedPatterns)
      return Ref::borrow(PyTuple_GET_ITEM(st.patterns, n));
    if (n == -1 && PyErr_Occurred()) return {};
  }
  Ref number = str_of(digits);
  if (!number) return {};
  Ref text = Ref::steal(PyUnicode_Concat(st.str.pattern_head, number.get()));
  if (!text) return {};
  return call(decimal, {text});
}

Ref to_decimal_body(Call& c) {
  CastState& st = c.st<CastState>();
  Ref decimal = c.global(Borrowed(st.str.decimal_name));
  if (!decimal) return {};
  if (check_decimal_digits(st, c[1]) < 0) return {};
  Ref value = call(decimal, {c[1]});
  if (!value) return {};
  Ref pattern = rounding_pattern(st, decimal, c[2]);
  if (!pattern) return {};
  Ref mode = c.global(Borrowed(st.str.round_half_up));
  if (!mode) return {};
  // Decimal.quantize(exp, rounding=None, context=None) parses its arguments
  // with keywords; handing `rounding` by position builds no keyword dict and
  // means the same for the genuine class.
  if (Py_TYPE(value.get()) == reinterpret_cast<PyTypeObject*>(st.decimal_type))
    return call_method(value, Borrowed(st.str.quantize), {pattern, mode});
  return call_method(value, Borrowed(st.str.quantize), {pattern, mode}, Borrowed(st.rounding_kwnames));
}

// ---- _to_float -------------------------------------------------------------------

Ref to_float_body(Call& c) {
  CastState& st = c.st<CastState>();
  Ref rounded = c.sibling(c[0], Borrowed(st.str.to_decimal), {c[1], c[2]});
  if (!rounded) return {};
  return Ref::steal(PyNumber_Float(rounded.get()));
}

// ---- _to_int ---------------------------------------------------------------------

Ref math_call(Call& c, PyObject* function_name, Borrowed obj) {
  Ref math = c.global(Borrowed(c.st<CastState>().str.math));
  if (!math) return {};
  Ref function = getattr(math, Borrowed(function_name));
  if (!function) return {};
  return call(function, {obj});
}

Ref to_int_body(Call& c) {
  CastState& st = c.st<CastState>();
  Ref obj = c[1].ref();
  int flag = truth(c[2]);
  if (flag < 0) return {};
  if (flag) {
    if (check_integer_digits(st, obj, st.str.round_ceiling) < 0) return {};
    obj = math_call(c, st.str.ceil, obj);
  } else {
    if ((flag = truth(c[3])) < 0) return {};
    if (flag) {
      if (check_integer_digits(st, obj, st.str.round_floor) < 0) return {};
      obj = math_call(c, st.str.floor, obj);
    } else {
      int is_number = is_instance(obj, Borrowed(reinterpret_cast<PyObject*>(&PyFloat_Type)));
      if (is_number == 0) {
        Ref decimal = c.global(Borrowed(st.str.decimal_name));
        if (!decimal) return {};
        is_number = is_instance(obj, decimal);
      }
      if (is_number < 0) return {};
      if (is_number) {
        Ref places = Ref::steal(PyLong_FromLong(0));
        if (!places) return {};
        obj = c.sibling(c[0], Borrowed(st.str.to_decimal), {obj, places});
      }
    }
  }
  if (!obj) return {};
  if ((flag = truth(c[4])) < 0) return {};
  if (check_integer_digits(st, obj, st.str.round_down) < 0) return {};
  Ref integer = Ref::steal(PyNumber_Long(obj.get()));
  if (!integer || !flag) return integer;
  return Ref::steal(PyNumber_Absolute(integer.get()));
}

// ---- _to_bool --------------------------------------------------------------------

// The boolean words are short ASCII; for an exact ASCII str the normalised
// text (`obj.strip().lower()`) can be matched without making it.  str.strip()
// removes exactly these ASCII characters (\t \n \v \f \r, \x1c-\x1f, space).
constexpr std::size_t kLongestWord = 5;

bool ascii_space(unsigned char ch) { return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x20); }

// 1 true word, 0 false word, -1 no word (the caller builds the message).
int match_ascii_word(PyObject* text) {
  const auto* data = PyUnicode_1BYTE_DATA(text);
  std::size_t begin = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  while (begin < end && ascii_space(data[begin])) ++begin;
  while (end > begin && ascii_space(data[end - 1])) --end;
  if (end - begin > kLongestWord) return -1;
  char word[kLongestWord + 1] = {};
  for (std::size_t i = begin; i < end; ++i) {
    const unsigned char ch = data[i];
    word[i - begin] = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
  }
  static constexpr std::string_view kTrue[] = {"true", "yes", "on", "y", "t", "1"};
  static constexpr std::string_view kFalse[] = {"false", "no", "off", "n", "f", "0"};
  const std::string_view normalised(word, end - begin);
  for (std::string_view w : kTrue)
    if (normalised == w) return 1;
  for (std::string_view w : kFalse)
    if (normalised == w) return 0;
  return -1;
}

Ref to_bool_body(Call& c) {
  CastState& st = c.st<CastState>();
  Borrowed obj = c[1];
  const int is_text = is_instance(obj, Borrowed(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  if (is_text < 0) return {};
  if (!is_text) {
    const int value = truth(obj);
    return value < 0 ? Ref{} : new_bool(value);
  }
  if (PyUnicode_CheckExact(obj.get()) && PyUnicode_IS_ASCII(obj.get())) {
    const int word = match_ascii_word(obj.get());
    if (word >= 0) return new_bool(word == 1);
  }
  // A subclass may override strip and lower, and the message shows the
  // normalised text: the methods are called as written.
  Ref stripped = call_method(obj, Borrowed(st.str.strip));
  if (!stripped) return {};
  Ref text = call_method(stripped, Borrowed(st.str.lower));
  if (!text) return {};
  for (PyObject* words : {st.true_words, st.false_words}) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(words); ++i) {
      const int eq = equals(text, Borrowed(PyTuple_GET_ITEM(words, i)));
      if (eq < 0) return {};
      if (eq) return new_bool(words == st.true_words);
    }
  }
  Ref message = Ref::steal(PyUnicode_Concat(st.str.bool_error_head, text.get()));
  if (!message) return {};
  message = Ref::steal(PyUnicode_Concat(message.get(), st.str.bool_error_tail));
  if (!message) return {};
  PyErr_SetObject(PyExc_ValueError, message.get());
  return {};
}

// ---- the class -------------------------------------------------------------------

constexpr Param kObjParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kToIntParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "ceil", .dflt = dflt::false_},
    {.name = "floor", .dflt = dflt::false_},
    {.name = "absolute", .dflt = dflt::false_},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kDigitsParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "digits", .dflt = dflt::integer(2), .annotation = "int", .check = Check::ExactInt},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr MethodRow kCommonBaseMethods[] = {
    {.fn = {.name = "_to_str",
            .doc = "CommonBase._to_str(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 对象转换为 str 类型。\n"
                   "\n"
                   ":param obj: 任意对象\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: str(obj)",
            .params = kObjParams,
            .body = to_str_body},
     .expectation = "期望将 obj 对象转换为 str 类型"},
    {.fn = {.name = "_to_int",
            .doc = "CommonBase._to_int(cls, obj, ceil=False, floor=False, absolute=False, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 对象转换为 int 类型：ceil 为真时向上取整，floor 为真时向下取整，"
                   "否则 float 与 Decimal 四舍五入（远离零）；absolute 为真时取绝对值。\n"
                   "\n"
                   ":param obj: 数字或数字字符串\n"
                   ":param ceil: 是否向上取整（优先于 floor）\n"
                   ":param floor: 是否向下取整\n"
                   ":param absolute: 是否取绝对值\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: int",
            .params = kToIntParams,
            .body = to_int_body},
     .expectation = "期望将 obj 对象转换为 int 类型"},
    {.fn = {.name = "_to_float",
            .doc = "CommonBase._to_float(cls, obj, int digits: int = 2, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 对象按十进制四舍五入（远离零）保留 digits 位小数后转换为 float 类型。\n"
                   "\n"
                   ":param obj: 数字或数字字符串\n"
                   ":param digits: 小数位数，必须为 int\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: float",
            .params = kDigitsParams,
            .body = to_float_body},
     .expectation = "期望将 obj 对象转换为 float 类型"},
    {.fn = {.name = "_to_decimal",
            .doc = "CommonBase._to_decimal(cls, obj, int digits: int = 2, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 对象转换为 Decimal，按当前线程的十进制上下文四舍五入（远离零）保留 digits 位小数。\n"
                   "\n"
                   ":param obj: 数字或数字字符串（float 取其二进制精确值）\n"
                   ":param digits: 小数位数，必须为 int\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: Decimal",
            .params = kDigitsParams,
            .body = to_decimal_body},
     .expectation = "期望将 obj 对象转换为 float 类型"},
    {.fn = {.name = "_to_bool",
            .doc = "CommonBase._to_bool(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 对象转换为 bool 类型：字符串去除首尾空白并转为小写后按词表解释"
                   "（true/yes/on/y/t/1 为 True，false/no/off/n/f/0 为 False），其他对象取其真值。\n"
                   "\n"
                   ":param obj: 任意对象\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: bool",
            .params = kObjParams,
            .body = to_bool_body},
     .expectation = "期望将 obj 对象转换为 bool 类型"},
};

constexpr ClassDef kCommonBase{
    .name = "CommonBase",
    .doc = "通用转换工具类：字符串、整数、浮点数、Decimal 与布尔值之间的转换。",
    .methods = kCommonBaseMethods,
};

void exec_castvane(Module& m) {
  CastState& st = m.st<CastState>();
  m.import("math");
  m.import_from("decimal", {"Decimal", "ROUND_HALF_UP"});
  m.import_from("guardvane", {"_tavrin_except"}, 1);

  st.decimal_type = m.get("Decimal").release();
  Ref patterns = Ref::steal(need(PyTuple_New(kCachedPatterns)));
  for (int i = 0; i < kCachedPatterns; ++i) {
    Ref text = Ref::steal(need(PyUnicode_FromFormat("1e-%d", i)));
    PyTuple_SET_ITEM(patterns.get(), i, need(call(Borrowed(st.decimal_type), {text}).release()));
  }
  st.patterns = patterns.release();
  st.rounding_kwnames = need(PyTuple_Pack(1, st.str.rounding));
  st.true_words = interned_tuple({"true", "yes", "on", "y", "t", "1"}).release();
  st.false_words = interned_tuple({"false", "no", "off", "n", "f", "0"}).release();

  auto method_of = [](PyObject* type, const char* name) { return need(PyObject_GetAttrString(type, name)); };
  st.decimal_adjusted = method_of(st.decimal_type, "adjusted");
  st.decimal_is_zero = method_of(st.decimal_type, "is_zero");
  st.decimal_to_integral = method_of(st.decimal_type, "to_integral_value");
  st.int_bit_length = method_of(reinterpret_cast<PyObject*>(&PyLong_Type), "bit_length");
  {
    // Context(prec=MAX_PREC, Emax=MAX_EMAX, Emin=MIN_EMIN): rounding to an
    // integral value under it neither rounds digits away nor overflows.
    Ref decimal_module = Ref::steal(need(PyImport_ImportModule("decimal")));
    Ref context_type = Ref::steal(method_of(decimal_module.get(), "Context"));
    Ref kwargs = Ref::steal(need(PyDict_New()));
    for (auto [key, name] : {std::pair{"prec", "MAX_PREC"}, {"Emax", "MAX_EMAX"}, {"Emin", "MIN_EMIN"}}) {
      Ref value = Ref::steal(method_of(decimal_module.get(), name));
      need(PyDict_SetItemString(kwargs.get(), key, value.get()));
    }
    Ref no_args = Ref::steal(need(PyTuple_New(0)));
    st.wide_context = need(PyObject_Call(context_type.get(), no_args.get(), kwargs.get()));
    Ref sys_module = Ref::steal(need(PyImport_ImportModule("sys")));
    st.max_str_digits = method_of(sys_module.get(), "get_int_max_str_digits");
  }

  m.set("CommonBase", build_class(m, kCommonBase));
}

}  // namespace

TAVRIN_DEFINE_MODULE(castvane, CastState, "通用转换工具：str、int、float、Decimal 与 bool。", exec_castvane)
