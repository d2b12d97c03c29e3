// chronvane: the date-time pattern `_DATE_REGEX`, the parser
// `_parse_time_str` and TimeBase, which turns keywords, date strings,
// timestamps, dates and datetimes into datetimes with time zones and derives
// timestamps, dates, strings, rounded times and seconds from them.
//
// Every body reads the module globals (`datetime`, `timezone`, `ZoneInfo`,
// `_parse_time_str`, ...) when it runs and reaches its sibling methods
// through `cls`.  The fast paths below are taken only while what they stand
// for is still in place: the compiled pattern, the genuine datetime classes,
// TimeBase's own methods.  Otherwise the same steps run through whatever the
// globals and the class now hold.

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"
#include "../core/statements.hpp"

// After Python.h (through the core headers).  Only the struct layouts and
// accessor macros are used: the C API table lives in module state, not in
// the header's file-level PyDateTimeAPI pointer.
#include <datetime.h>

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "../chrono/date_matcher.hpp"

namespace {

using namespace tavrin;
namespace chrono = tavrin::chrono;

constexpr const char kDatePattern[] =
    R"((?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2}))"
    R"((?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?(?P<second>\d{1,2})?)"
    R"((?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$)";

#define CHRON_STRINGS(X)                                                  \
  /* module globals, looked up at call time */                            \
  X(g_datetime, "datetime")                                               \
  X(g_timedelta, "timedelta")                                             \
  X(g_timezone, "timezone")                                               \
  X(g_tzinfo, "tzinfo")                                                   \
  X(g_date, "date")                                                       \
  X(g_decimal, "Decimal")                                                 \
  X(g_zoneinfo, "ZoneInfo")                                               \
  X(g_parse, "_parse_time_str")                                           \
  X(g_regex, "_DATE_REGEX")                                               \
  X(g_time, "time")                                                       \
  /* attributes, methods and dict keys */                                 \
  X(match, "match")                                                       \
  X(groupdict, "groupdict")                                               \
  X(pop, "pop")                                                           \
  X(items, "items")                                                       \
  X(split, "split")                                                       \
  X(ljust, "ljust")                                                       \
  X(microsecond, "microsecond")                                           \
  X(utc, "utc")                                                           \
  X(now, "now")                                                           \
  X(today, "today")                                                       \
  X(fromtimestamp, "fromtimestamp")                                       \
  X(timestamp, "timestamp")                                               \
  X(tzinfo, "tzinfo")                                                     \
  X(year, "year")                                                         \
  X(month, "month")                                                       \
  X(day, "day")                                                           \
  X(localize, "localize")                                                 \
  X(zone, "zone")                                                         \
  X(tzname, "tzname")                                                     \
  X(utcoffset, "utcoffset")                                               \
  X(key, "key")                                                           \
  X(strftime, "strftime")                                                 \
  X(replace, "replace")                                                   \
  X(date_method, "date")                                                  \
  X(days, "days")                                                         \
  X(seconds, "seconds")                                                   \
  X(microseconds, "microseconds")                                         \
  X(dunder_class, "__class__")                                            \
  X(dunder_name, "__name__")                                              \
  X(dunder_builtins, "__builtins__")                                      \
  X(dunder_import, "__import__")                                          \
  X(struct_time, "struct_time")                                           \
  X(m_datetime, "_time_datetime")                                         \
  X(m_timezone, "_time_timezone")                                         \
  X(m_localize, "_time_localize")                                         \
  X(m_normalize, "_time_normalize")                                       \
  /* texts compared against */                                            \
  X(kw_now, "now")                                                        \
  X(kw_today, "today")                                                    \
  X(kw_tomorrow, "tomorrow")                                              \
  X(kw_yesterday, "yesterday")                                            \
  X(utc_name, "UTC")                                                      \
  X(local_name, "local")                                                  \
  X(zulu, "Z")                                                            \
  X(plus, "+")                                                            \
  X(colon, ":")                                                           \
  X(zero_char, "0")                                                       \
  X(empty, "")                                                            \
  X(default_format, "%Y-%m-%d %H:%M:%S.%f")                               \
  /* messages */                                                          \
  X(bad_date_head, "无效的日期字符串：")                                  \
  X(bad_date_tail, "，请确保日期格式正确。")                              \
  X(bad_zone_head, "无效的时区字符串: \"")                                \
  X(bad_zone_tail, "\"")                                                  \
  X(not_tzinfo_head, "期望 tzinfo 类型，但得到的是 ")                     \
  X(local_zone_message,                                                   \
    "无法确定本地时区的名称——必须显式指定本地时区的名称。"                \
    "请避免使用 EST 等时区，以防止夏令时问题。"                           \
    "相反，请使用基于地区的时区名称（例如 Asia/Shanghai）。")

#define CHRON_OBJECTS(X)                                                             \
  /* what exec imported and made: the fast paths hold while the globals still */     \
  /* are these very objects */                                                       \
  X(datetime_cls)                                                                    \
  X(timedelta_cls)                                                                   \
  X(timezone_cls)                                                                    \
  X(date_regex)                                                                      \
  X(parse_fn)                                                                        \
  X(datetime_capsule) /* keeps the C API table below alive */                        \
  X(zoneinfo_cls)                                                                    \
  /* what datetime.strftime reaches: time.strftime, imported through __import__ */   \
  X(time_module)                                                                     \
  X(time_strftime)                                                                   \
  X(time_struct_time)                                                                \
  X(builtin_import)                                                                  \
  /* TimeBase's own classmethods, to recognise an un-overridden sibling */           \
  X(cm_datetime)                                                                     \
  X(cm_timezone)                                                                     \
  X(cm_localize)                                                                     \
  X(cm_normalize)                                                                    \
  /* keyword-name tuples and constants for calls */                                  \
  X(kw_tz)                                                                           \
  X(kw_tzinfo)                                                                       \
  X(kw_days)                                                                         \
  X(kw_hours_minutes)                                                                \
  X(kw_seconds_microseconds)                                                         \
  X(kw_datetime_fields)                                                              \
  X(int_86400)                                                                       \
  X(int_6)                                                                           \
  X(int_million)                                                                     \
  X(float_million)

TAVRIN_MODULE_STATE(ChronObjects, CHRON_STRINGS, CHRON_OBJECTS);

// The module state: the listed objects, plus the datetime C API table, which
// is no object and needs no cleanup (the capsule in the list keeps it alive).
// The frame reads the state's first bytes as CoreState: a single non-virtual
// base sits at offset 0.
struct ChronState : ChronObjects {
  PyDateTime_CAPI* capi;  // null when the imported classes are not the C API's
};

static_assert(std::is_standard_layout_v<ChronObjects>);

Ref global(Call& c, PyObject* name) { return c.global(Borrowed(name)); }

PyObject* type_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }


Ref concat3(PyObject* head, Borrowed middle, PyObject* tail) {
  Ref joined = Ref::steal(PyUnicode_Concat(head, middle.get()));
  if (!joined) return {};
  return Ref::steal(PyUnicode_Concat(joined.get(), tail));
}

// `a, b = value`, worded as the interpreter words it.
[[gnu::cold]] int unpack_pair_slow(Borrowed value, Ref& first, Ref& second) {
  Ref it = Ref::steal(PyObject_GetIter(value.get()));
  if (!it) {
    PyTypeObject* type = Py_TYPE(value.get());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(value.get()))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    return -1;
  }
  Ref* slots[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    *slots[i] = Ref::steal(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int unpack_pair(Borrowed value, Ref& first, Ref& second) {
  if (PyTuple_CheckExact(value.get()) && PyTuple_GET_SIZE(value.get()) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(value.get(), 0));
    second = Ref::borrow(PyTuple_GET_ITEM(value.get(), 1));
    return 0;
  }
  return unpack_pair_slow(value, first, second);
}

// ============================================================================
// _parse_time_str
// ============================================================================

[[gnu::cold]] Ref raise_bad_date(ChronState& st, Borrowed obj) {
  Ref text = Ref::steal(PyObject_Format(obj.get(), st.str.empty));
  if (!text) return {};
  Ref message = concat3(st.str.bad_date_head, text, st.str.bad_date_tail);
  if (!message) return {};
  PyErr_SetObject(PyExc_ValueError, message.get());
  return {};
}

Ref long_of(std::int32_t v) { return Ref::steal(PyLong_FromLong(v)); }

// The zone of a native match: `timezone.utc`, `timezone(sign * timedelta(
// hours=.., minutes=..))` or None, through the globals.
Ref zone_of_match(ChronState& st, Call& c, const chrono::DateMatch& m) {
  if (m.zone == chrono::Zone::None) return none();
  Ref timezone = global(c, st.str.g_timezone);
  if (!timezone) return {};
  if (m.zone == chrono::Zone::Utc) {
    if (st.capi != nullptr && timezone.get() == st.timezone_cls) return Ref::borrow(st.capi->TimeZone_UTC);
    return getattr(timezone, Borrowed(st.str.utc));
  }
  Ref timedelta = global(c, st.str.g_timedelta);
  if (!timedelta) return {};
  if (st.capi != nullptr && timezone.get() == st.timezone_cls && timedelta.get() == st.timedelta_cls) {
    // The genuine classes: the same normalised timedelta and the same
    // constructor (with its range check and its UTC singleton) as the call.
    const int seconds = m.zone_sign * (m.zone_hours * 3600 + m.zone_minutes * 60);
    Ref offset = Ref::steal(st.capi->Delta_FromDelta(0, seconds, 0, 1, st.capi->DeltaType));
    if (!offset) return {};
    return Ref::steal(st.capi->TimeZone_FromTimeZone(offset.get(), nullptr));
  }
  Ref hours = long_of(m.zone_hours), minutes = long_of(m.zone_minutes), sign = long_of(m.zone_sign);
  if (!hours || !minutes || !sign) return {};
  Ref delta = call(timedelta, {hours, minutes}, Borrowed(st.kw_hours_minutes));
  if (!delta) return {};
  Ref signed_delta = Ref::steal(PyNumber_Multiply(sign.get(), delta.get()));
  if (!signed_delta) return {};
  return call(timezone, {signed_delta});
}

Ref naive_of_match(ChronState& st, Call& c, const chrono::DateMatch& m) {
  Ref datetime = global(c, st.str.g_datetime);
  if (!datetime) return {};
  const auto& v = m.values;
  const int microsecond = m.fraction_microseconds();
  if (st.capi != nullptr && datetime.get() == st.datetime_cls) {
    // The C constructor runs the same range checks, with the same messages.
    return Ref::steal(st.capi->DateTime_FromDateAndTime(v[chrono::kYear], v[chrono::kMonth], v[chrono::kDay],
                                                        v[chrono::kHour], v[chrono::kMinute],
                                                        v[chrono::kSecond], microsecond, Py_None,
                                                        st.capi->DateTimeType));
  }
  Ref fields[7];
  for (int g = chrono::kYear; g <= chrono::kSecond; ++g)
    if (!(fields[g] = long_of(v[g]))) return {};
  if (!(fields[6] = long_of(microsecond))) return {};
  return call(datetime, {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]},
              Borrowed(st.kw_datetime_fields));
}

// The compiled pattern and an exact str: the native matcher answers what
// `_DATE_REGEX.match` would.
Ref parse_native(ChronState& st, Call& c, Borrowed obj) {
  PyObject* text = obj.get();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n > static_cast<Py_ssize_t>(chrono::kLongestMatch)) return raise_bad_date(st, obj);
  chrono::Sym syms[chrono::kLongestMatch];
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  if (kind == PyUnicode_1BYTE_KIND) {
    // Latin-1 text (the usual case) has no decimal digits beyond ASCII's.
    const auto* bytes = static_cast<const Py_UCS1*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS1 ch = bytes[i];
      syms[i] = {ch, static_cast<std::int8_t>(ch >= '0' && ch <= '9' ? ch - '0' : -1)};
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
      // `\d` and int() both go by the interpreter's own table of decimal digits.
      const int digit = ch < 0x80 ? (ch >= '0' && ch <= '9' ? static_cast<int>(ch - '0') : -1)
                                  : Py_UNICODE_TODECIMAL(ch);
      syms[i] = {static_cast<char32_t>(ch), static_cast<std::int8_t>(digit)};
    }
  }
  const auto match = chrono::match_date(std::span<const chrono::Sym>(syms, static_cast<std::size_t>(n)));
  if (!match) return raise_bad_date(st, obj);
  Ref tz = zone_of_match(st, c, *match);
  if (!tz) return {};
  Ref naive = naive_of_match(st, c, *match);
  if (!naive) return {};
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return {};
  PyTuple_SET_ITEM(pair, 0, naive.release());
  PyTuple_SET_ITEM(pair, 1, tz.release());
  return Ref::steal(pair);
}

// Whatever `_DATE_REGEX` is now, or a str subclass: the steps as written.
[[gnu::cold]] [[gnu::noinline]] Ref parse_generic(ChronState& st, Call& c, Borrowed regex, Borrowed obj) {
  Ref match = call_method(regex, Borrowed(st.str.match), {obj});
  if (!match) return {};
  const int matched = truth(match);
  if (matched < 0) return {};
  if (!matched) return raise_bad_date(st, obj);
  Ref values = call_method(match, Borrowed(st.str.groupdict));
  if (!values) return {};
  Ref tzname = call_method(values, Borrowed(st.str.pop), {Borrowed(st.str.g_timezone)});
  if (!tzname) return {};

  Ref tz;
  const int is_zulu = equals(tzname, Borrowed(st.str.zulu));
  if (is_zulu < 0) return {};
  if (is_zulu) {
    Ref timezone = global(c, st.str.g_timezone);
    if (!timezone) return {};
    tz = getattr(timezone, Borrowed(st.str.utc));
  } else {
    const int has_zone = truth(tzname);
    if (has_zone < 0) return {};
    if (has_zone) {
      Ref rest = Ref::steal(PySequence_GetSlice(tzname.get(), 1, PY_SSIZE_T_MAX));
      if (!rest) return {};
      Ref parts = call_method(rest, Borrowed(st.str.split), {Borrowed(st.str.colon)});
      if (!parts) return {};
      Ref hours_text, minutes_text;
      if (unpack_pair(parts, hours_text, minutes_text) < 0) return {};
      Ref first = Ref::steal(PySequence_GetItem(tzname.get(), 0));
      if (!first) return {};
      const int positive = equals(first, Borrowed(st.str.plus));
      if (positive < 0) return {};
      Ref sign = long_of(positive ? 1 : -1);
      Ref timezone = global(c, st.str.g_timezone);
      if (!sign || !timezone) return {};
      Ref timedelta = global(c, st.str.g_timedelta);
      if (!timedelta) return {};
      Ref hours = Ref::steal(PyNumber_Long(hours_text.get()));
      if (!hours) return {};
      Ref minutes = Ref::steal(PyNumber_Long(minutes_text.get()));
      if (!minutes) return {};
      Ref delta = call(timedelta, {hours, minutes}, Borrowed(st.kw_hours_minutes));
      if (!delta) return {};
      Ref signed_delta = Ref::steal(PyNumber_Multiply(sign.get(), delta.get()));
      if (!signed_delta) return {};
      tz = call(timezone, {signed_delta});
    } else {
      tz = none();
    }
  }
  if (!tz) return {};

  Ref fraction = call_method(values, Borrowed(st.str.pop), {Borrowed(st.str.microsecond)});
  if (!fraction) return {};
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return {};
  Ref view = call_method(values, Borrowed(st.str.items));
  if (!view) return {};
  Ref it = Ref::steal(PyObject_GetIter(view.get()));
  if (!it) return {};
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref key, value;
    if (unpack_pair(item, key, value) < 0) return {};
    const int present = truth(value);
    if (present < 0) return {};
    Ref number = present ? Ref::steal(PyNumber_Long(value.get())) : long_of(0);
    if (!number || PyDict_SetItem(fields.get(), key.get(), number.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  const int has_fraction = truth(fraction);
  if (has_fraction < 0) return {};
  Ref microsecond;
  if (has_fraction) {
    Ref padded = call_method(fraction, Borrowed(st.str.ljust), {Borrowed(st.int_6), Borrowed(st.str.zero_char)});
    if (!padded) return {};
    microsecond = Ref::steal(PyNumber_Long(padded.get()));
  } else {
    microsecond = long_of(0);
  }
  if (!microsecond || PyDict_SetItem(fields.get(), st.str.microsecond, microsecond.get()) < 0) return {};

  Ref datetime = global(c, st.str.g_datetime);
  if (!datetime) return {};
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return {};
  Ref naive = Ref::steal(PyObject_Call(datetime.get(), no_args.get(), fields.get()));
  if (!naive) return {};
  return Ref::steal(PyTuple_Pack(2, naive.get(), tz.get()));
}

Ref parse_time_str(ChronState& st, Call& c, Borrowed obj) {
  Ref regex = global(c, st.str.g_regex);
  if (!regex) return {};
  if (regex.get() == st.date_regex && PyUnicode_CheckExact(obj.get())) return parse_native(st, c, obj);
  return parse_generic(st, c, regex, obj);
}

Ref parse_time_str_body(Call& c) { return parse_time_str(c.st<ChronState>(), c, c[0]); }

// The parser is the hot path: one positional argument is taken as it comes,
// any other shape of call is bound by the parameter table as usual.
PyObject* parse_time_str_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) noexcept {
  NativeFunction* fn = as_native(self);
  auto& st = *static_cast<ChronState*>(fn->state);
  if (!st.core.initialised) [[unlikely]] {
    PyErr_Format(PyExc_RuntimeError, "%U() called after its module was torn down", fn->qualname);
    return nullptr;
  }
  PyObject* bound[1];
  Call call{fn, fn->owner, fn->state, bound, {}, {}};
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 1 && kwnames == nullptr) {
    bound[0] = args[0];
  } else if (bind_arguments(fn, args, nargs, kwnames, bound, call) < 0) {
    return nullptr;
  }
  return parse_time_str(st, call, Borrowed(bound[0])).release();
}

constexpr Param kParseParams[] = {{.name = "obj"}};

constexpr FunctionDef kParseTimeStr{
    .name = "_parse_time_str",
    .doc = "_parse_time_str(obj)\n"
           "\n"
           "按 _DATE_REGEX 解析日期或日期时间字符串。\n"
           "\n"
           "小数秒按十进制小数读取（.5 为 500000 微秒，最多 6 位）；"
           "时区可为 Z 或 +HH:MM / -HH:MM，符号同时作用于小时与分钟。\n"
           "\n"
           ":param obj: 日期时间字符串\n"
           ":return: (不带时区的 datetime, 时区或 None)",
    .params = kParseParams,
    .body = parse_time_str_body,
};

// ============================================================================
// TimeBase
// ============================================================================

// ---- arithmetic of the genuine classes ----------------------------------------------

PyObject* datetime_tzinfo(PyObject* dt) {
  auto* value = reinterpret_cast<PyDateTime_DateTime*>(dt);
  return value->hastzinfo ? value->tzinfo : Py_None;
}

// tzinfo of the exact class `timezone`: a fixed offset whose utcoffset()
// ignores its argument.
bool is_fixed_offset(ChronState& st, PyObject* zone) {
  return st.capi != nullptr && Py_IS_TYPE(zone, Py_TYPE(st.capi->TimeZone_UTC));
}

// Days from 0001-01-01 (day 1) in the proleptic Gregorian calendar.
long long ordinal(int year, int month, int day) {
  static constexpr int kBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const long long y = year - 1;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return y * 365 + y / 4 - y / 100 + y / 400 + kBeforeMonth[month] + (month > 2 && leap) + day;
}

constexpr long long kEpochOrdinal = 719163;  // 1970-01-01

// Microseconds from the epoch to an aware value of the exact datetime class
// with a fixed-offset zone: what `dt - epoch` counts.  False with an error set
// when the offset cannot be read.
bool utc_micros(ChronState& st, PyObject* dt, PyObject* zone, long long& out) {
  Ref offset = call_method(Borrowed(zone), Borrowed(st.str.utcoffset), {Borrowed(Py_None)});
  if (!offset) return false;
  if (!Py_IS_TYPE(offset.get(), st.capi->DeltaType)) {
    PyErr_SetString(PyExc_SystemError, "timezone.utcoffset() gave no timedelta");
    return false;
  }
  const long long days = ordinal(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) -
                         kEpochOrdinal;
  const long long seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(dt) * 3600LL +
                            PyDateTime_DATE_GET_MINUTE(dt) * 60LL + PyDateTime_DATE_GET_SECOND(dt);
  const long long offset_micros =
      (PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000LL +
      PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  out = seconds * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(dt) - offset_micros;
  return true;
}

// timestamp() of such a value: (dt - epoch).total_seconds(), which divides
// the whole number of microseconds by 10**6 as integers.
Ref fixed_offset_timestamp(ChronState& st, PyObject* dt, PyObject* zone) {
  long long micros = 0;
  if (!utc_micros(st, dt, zone, micros)) return {};
  Ref total = Ref::steal(PyLong_FromLongLong(micros));
  if (!total) return {};
  return Ref::steal(PyNumber_TrueDivide(total.get(), st.int_million));
}

// Below 2**32 seconds from the epoch a float timestamp is within a quarter
// of a microsecond of the instant, so fromtimestamp() rounds it back to the
// very microsecond.
constexpr long long kExactStampMicros = (1LL << 32) * 1000000LL;

// A new value of the exact class with obj's fields, the given zone and fold.
Ref same_wall_time(ChronState& st, PyObject* dt, PyObject* zone, int fold) {
  return Ref::steal(st.capi->DateTime_FromDateAndTimeAndFold(
      PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
      PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt), PyDateTime_DATE_GET_MICROSECOND(dt), zone,
      fold, st.capi->DateTimeType));
}

// datetime.fromtimestamp(number, tz) of the genuine class, through the C
// API's entry to the very same classmethod (no bound method, no keywords).
Ref genuine_fromtimestamp(ChronState& st, Borrowed number, Borrowed zone) {
  Ref args = Ref::steal(PyTuple_Pack(2, number.get(), zone.get()));
  if (!args) return {};
  return Ref::steal(st.capi->DateTime_FromTimestamp(type_object(st.capi->DateTimeType), args.get(), nullptr));
}

// Half-way cases to even, as the interpreter rounds timestamps.
double round_half_even(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// Whole seconds and microseconds of a float timestamp, split and rounded the
// way fromtimestamp() splits them.
void split_timestamp(double value, long long& seconds, long long& micros) {
  double whole = 0;
  volatile double part = std::modf(value, &whole);  // volatile: no fused or reordered rounding
  part = part * 1e6;
  part = round_half_even(part);
  if (part >= 1e6) {
    part = part - 1e6;
    whole += 1.0;
  } else if (part < 0) {
    part = part + 1e6;
    whole -= 1.0;
  }
  seconds = static_cast<long long>(whole);
  micros = static_cast<long long>(part);
}

// Year, month and day of a count of days from 1970-01-01.
void civil_from_days(long long days, int& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// datetime.fromtimestamp(number, tz) for a fixed-offset zone: the UTC fields
// of the instant (gmtime), then tz.fromutc(), which adds the offset with
// fold 0.  Within 2**32 seconds of the epoch nothing can leave the calendar,
// so no error of the call can arise; beyond, the call is made.
Ref fixed_offset_fromtimestamp(ChronState& st, Borrowed obj, double number, PyObject* zone) {
  if (!std::isfinite(number) || std::fabs(number) >= 4294967296.0) return genuine_fromtimestamp(st, obj, Borrowed(zone));
  long long seconds = 0, micros = 0;
  if (PyFloat_CheckExact(obj.get()))
    split_timestamp(number, seconds, micros);
  else
    seconds = static_cast<long long>(number);
  Ref offset = call_method(Borrowed(zone), Borrowed(st.str.utcoffset), {Borrowed(Py_None)});
  if (!offset) return {};
  if (!Py_IS_TYPE(offset.get(), st.capi->DeltaType)) {
    PyErr_SetString(PyExc_SystemError, "timezone.utcoffset() gave no timedelta");
    return {};
  }
  constexpr long long kDay = 86400LL * 1000000LL;
  long long total = seconds * 1000000LL + micros +
                    (PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                        1000000LL +
                    PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  long long days = total / kDay;
  long long rest = total % kDay;
  if (rest < 0) {
    rest += kDay;
    days -= 1;
  }
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const int hour = static_cast<int>(rest / 3600000000LL);
  const int minute = static_cast<int>(rest / 60000000LL % 60);
  const int second = static_cast<int>(rest / 1000000LL % 60);
  const int micro = static_cast<int>(rest % 1000000LL);
  return Ref::steal(st.capi->DateTime_FromDateAndTimeAndFold(year, month, day, hour, minute, second, micro, zone,
                                                             0, st.capi->DateTimeType));
}

// An exact int or float whose value is exactly a double: what fromtimestamp()
// was given, to compare a later timestamp() with.
bool exact_number(Borrowed obj, double& out) {
  if (PyFloat_CheckExact(obj.get())) {
    out = PyFloat_AS_DOUBLE(obj.get());
    return true;
  }
  if (PyLong_CheckExact(obj.get())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.get(), &overflow);
    if (overflow != 0 || v > (1LL << 53) || v < -(1LL << 53)) return false;
    out = static_cast<double>(v);
    return true;
  }
  return false;
}

// True while `cls.<name>` is still the method this module put on TimeBase:
// cls is a plain class (metaclass exactly `type`, so nothing on the
// metaclass can intercept the lookup) and its MRO finds that very
// classmethod.  Its guard, called without `except_result`, runs our body and
// turns an Exception into None, which is what as_guarded() does.
bool genuine_sibling(Borrowed cls, PyObject* name, PyObject* ours) {
  if (!Py_IS_TYPE(cls.get(), &PyType_Type)) return false;
  Ref found = Ref::steal(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls.get()), name));
  return found.get() == ours;
}

Ref as_guarded(Ref result) {
  if (!result && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return none();
  }
  return result;
}

// What the steps of one _time_datetime call learnt about its result on the
// way, when every step ran here (no overridden sibling, genuine classes).
struct Known {
  // The naive value was made by datetime.fromtimestamp() of this number.
  bool from_number = false;
  double number = 0;
  // timestamp() of the value returned, already computed.
  Ref stamp;
};

Ref time_datetime(Call& c, Borrowed cls, Borrowed obj_arg, Borrowed tz_arg, Known* known = nullptr);
Ref time_timezone(Call& c, Borrowed obj, bool quiet);
Ref time_localize(Call& c, Borrowed cls, Borrowed obj, Borrowed tz, Known* known = nullptr);
Ref time_normalize(Call& c, Borrowed obj, Known* known = nullptr);

// ---- calls through cls --------------------------------------------------------

Ref sibling_datetime(Call& c, Borrowed cls, Borrowed obj, Borrowed tz /* empty: not passed */,
                     Known* known = nullptr) {
  ChronState& st = c.st<ChronState>();
  if (genuine_sibling(cls, st.str.m_datetime, st.cm_datetime))
    return as_guarded(time_datetime(c, cls, obj, tz ? tz : Borrowed(Py_None), known));
  if (tz) return c.sibling(cls, Borrowed(st.str.m_datetime), {obj, tz});
  return c.sibling(cls, Borrowed(st.str.m_datetime), {obj});
}

Ref sibling_timezone(Call& c, Borrowed cls, Borrowed tz) {
  ChronState& st = c.st<ChronState>();
  if (genuine_sibling(cls, st.str.m_timezone, st.cm_timezone))
    return as_guarded(time_timezone(c, tz, /*quiet=*/true));
  return c.sibling(cls, Borrowed(st.str.m_timezone), {tz, Borrowed(Py_None)});
}

Ref sibling_localize(Call& c, Borrowed cls, Borrowed obj, Borrowed tz, Known* known) {
  ChronState& st = c.st<ChronState>();
  if (genuine_sibling(cls, st.str.m_localize, st.cm_localize))
    return as_guarded(time_localize(c, cls, obj, tz, known));
  return c.sibling(cls, Borrowed(st.str.m_localize), {obj, tz});
}

Ref sibling_normalize(Call& c, Borrowed cls, Borrowed obj, Known* known) {
  ChronState& st = c.st<ChronState>();
  if (genuine_sibling(cls, st.str.m_normalize, st.cm_normalize)) return as_guarded(time_normalize(c, obj, known));
  return c.sibling(cls, Borrowed(st.str.m_normalize), {obj});
}

// ---- _time_datetime -------------------------------------------------------------

enum class Keyword { None, Now, Today, Tomorrow, Yesterday };

// Which keyword `obj == "<keyword>"` picks, tried in order; -1 on error.
int keyword_of(ChronState& st, Borrowed obj, Keyword& out) {
  PyObject* const words[] = {st.str.kw_now, st.str.kw_today, st.str.kw_tomorrow, st.str.kw_yesterday};
  const Keyword kinds[] = {Keyword::Now, Keyword::Today, Keyword::Tomorrow, Keyword::Yesterday};
  out = Keyword::None;
  const bool exact = PyUnicode_CheckExact(obj.get());
  for (int i = 0; i < 4; ++i) {
    // An exact str compares as text; a subclass may define its own __eq__.
    const int eq = exact ? PyUnicode_Compare(obj.get(), words[i]) == 0 : equals(obj, Borrowed(words[i]));
    if (eq < 0) return -1;
    if (eq) {
      out = kinds[i];
      return 0;
    }
  }
  return 0;
}

Ref keyword_time(Call& c, Keyword which) {
  ChronState& st = c.st<ChronState>();
  Ref datetime = global(c, st.str.g_datetime);
  if (!datetime) return {};
  if (which == Keyword::Now) return call_method(datetime, Borrowed(st.str.now));
  Ref today = call_method(datetime, Borrowed(st.str.today));
  if (!today || which == Keyword::Today) return today;
  Ref timedelta = global(c, st.str.g_timedelta);
  if (!timedelta) return {};
  Ref one = long_of(1);
  if (!one) return {};
  Ref day = call(timedelta, {one}, Borrowed(st.kw_days));
  if (!day) return {};
  return Ref::steal(which == Keyword::Tomorrow ? PyNumber_Add(today.get(), day.get())
                                               : PyNumber_Subtract(today.get(), day.get()));
}

Ref time_datetime(Call& c, Borrowed cls, Borrowed obj_arg, Borrowed tz_arg, Known* known) {
  ChronState& st = c.st<ChronState>();
  Ref obj = obj_arg.ref();
  Ref tz = tz_arg.ref();

  int yes = is_instance(obj, Borrowed(type_object(&PyUnicode_Type)));
  if (yes < 0) return {};
  if (yes) {
    Keyword which;
    if (keyword_of(st, obj, which) < 0) return {};
    if (which != Keyword::None) {
      obj = keyword_time(c, which);
      if (!obj) return {};
    } else {
      Ref parse = global(c, st.str.g_parse);
      if (!parse) return {};
      Ref parsed = parse.get() == st.parse_fn ? parse_time_str(st, c, obj) : call(parse, {obj});
      if (!parsed) return {};
      if (unpack_pair(parsed, obj, tz) < 0) return {};
    }
  }

  tz = sibling_timezone(c, cls, tz);
  if (!tz) return {};

  // isinstance(obj, (int, float, Decimal)): the global is read first.
  Ref decimal = global(c, st.str.g_decimal);
  if (!decimal) return {};
  yes = is_instance(obj, Borrowed(type_object(&PyLong_Type)));
  if (yes == 0) yes = is_instance(obj, Borrowed(type_object(&PyFloat_Type)));
  if (yes == 0) yes = is_instance(obj, decimal);
  if (yes < 0) return {};
  if (yes) {
    // fromtimestamp() takes no Decimal: it counts as the float of its value.
    const int is_decimal = is_instance(obj, decimal);
    if (is_decimal < 0) return {};
    if (is_decimal) {
      obj = Ref::steal(PyNumber_Float(obj.get()));
      if (!obj) return {};
    }
    Ref datetime = global(c, st.str.g_datetime);
    if (!datetime) return {};
    if (st.capi != nullptr && datetime.get() == st.datetime_cls) {
      double number = 0;
      const bool exact = exact_number(obj, number);
      if (exact && is_fixed_offset(st, tz.get()))
        obj = fixed_offset_fromtimestamp(st, obj, number, tz.get());
      else
        obj = genuine_fromtimestamp(st, obj, tz);
      if (known != nullptr) {
        known->from_number = exact;
        known->number = number;
      }
    } else {
      obj = call_method(datetime, Borrowed(st.str.fromtimestamp), {obj, tz}, Borrowed(st.kw_tz));
    }
    if (!obj) return {};
  }

  Ref date = global(c, st.str.g_date);
  if (!date) return {};
  yes = is_instance(obj, date);
  if (yes < 0) return {};
  if (yes) {
    Ref datetime = global(c, st.str.g_datetime);
    if (!datetime) return {};
    const int is_datetime = is_instance(obj, datetime);
    if (is_datetime < 0) return {};
    if (!is_datetime) {
      Ref year = getattr(obj, Borrowed(st.str.year));
      if (!year) return {};
      Ref month = getattr(obj, Borrowed(st.str.month));
      if (!month) return {};
      Ref day = getattr(obj, Borrowed(st.str.day));
      if (!day) return {};
      obj = call(datetime, {year, month, day});
      if (!obj) return {};
    }
  }

  Ref zone = getattr(obj, Borrowed(st.str.tzinfo));
  if (!zone) return {};
  if (zone.get() != Py_None) return obj;
  return sibling_localize(c, cls, obj, tz, known);
}

Ref time_datetime_body(Call& c) {
  Known known;
  return time_datetime(c, c[0], c[1], c[2], &known);
}

// ---- _time_timezone ---------------------------------------------------------------

// `quiet`: the caller is the guard of an inner call, which turns every
// Exception into None; errors that need no Python code to word them are then
// not worded at all.
Ref time_timezone(Call& c, Borrowed obj, bool quiet) {
  ChronState& st = c.st<ChronState>();
  Ref datetime = global(c, st.str.g_datetime);
  if (!datetime) return {};
  int yes = is_instance(obj, datetime);
  if (yes < 0) return {};
  if (yes) return getattr(obj, Borrowed(st.str.tzinfo));

  yes = is_instance(obj, Borrowed(type_object(&PyUnicode_Type)));
  if (yes < 0) return {};
  if (yes) {
    const int is_utc = PyUnicode_CheckExact(obj.get()) ? PyUnicode_Compare(obj.get(), st.str.utc_name) == 0
                                                        : equals(obj, Borrowed(st.str.utc_name));
    if (is_utc < 0) return {};
    if (is_utc) {
      Ref timezone = global(c, st.str.g_timezone);
      if (!timezone) return {};
      if (st.capi != nullptr && timezone.get() == st.timezone_cls) return Ref::borrow(st.capi->TimeZone_UTC);
      return getattr(timezone, Borrowed(st.str.utc));
    }
    Ref zoneinfo = global(c, st.str.g_zoneinfo);
    if (!zoneinfo) return {};
    Ref zone = call(zoneinfo, {obj});
    if (zone || !PyErr_ExceptionMatches(PyExc_Exception)) return zone;
    if (quiet && PyUnicode_CheckExact(obj.get())) {
      PyErr_Clear();
      return none();
    }
    Ref err = Ref::steal(PyErr_GetRaisedException());
    HandlingScope handling(err);
    Ref text = Ref::steal(PyObject_Format(obj.get(), st.str.empty));
    if (!text) return {};
    Ref message = concat3(st.str.bad_zone_head, text, st.str.bad_zone_tail);
    if (!message) return {};
    PyErr_SetObject(PyExc_ValueError, message.get());
    return {};
  }

  Ref tzinfo = global(c, st.str.g_tzinfo);
  if (!tzinfo) return {};
  yes = is_instance(obj, tzinfo);
  if (yes < 0) return {};
  if (yes) {
    Ref name = call_method(obj, Borrowed(st.str.tzname), {Borrowed(Py_None)});
    if (!name) return {};
    const int is_local = equals(name, Borrowed(st.str.local_name));
    if (is_local < 0) return {};
    if (is_local) {
      PyErr_SetObject(PyExc_ValueError, st.str.local_zone_message);
      return {};
    }
    Ref zoneinfo = global(c, st.str.g_zoneinfo);
    if (!zoneinfo) return {};
    yes = is_instance(obj, zoneinfo);
    if (yes < 0) return {};
    if (yes) return obj.ref();
    PyObject* found = nullptr;
    const int has_zone = PyObject_GetOptionalAttr(obj.get(), st.str.zone, &found);
    Ref probe = Ref::steal(found);
    if (has_zone < 0) return {};
    if (!has_zone) return obj.ref();
    Ref zone = getattr(obj, Borrowed(st.str.zone));
    if (!zone) return {};
    const int named = truth(zone);
    if (named < 0) return {};
    if (named) {
      zoneinfo = global(c, st.str.g_zoneinfo);
      if (!zoneinfo) return {};
      zone = getattr(obj, Borrowed(st.str.zone));
      if (!zone) return {};
      return call(zoneinfo, {zone});
    }
    Ref timezone = global(c, st.str.g_timezone);
    if (!timezone) return {};
    Ref offset = call_method(obj, Borrowed(st.str.utcoffset), {Borrowed(Py_None)});
    if (!offset) return {};
    return call(timezone, {offset});
  }

  // None is the usual case here (no zone given); its class name is known
  // without running any code, and the inner guard would drop the error.
  if (quiet && obj.get() == Py_None) return none();
  Ref klass = getattr(obj, Borrowed(st.str.dunder_class));
  if (!klass) return {};
  Ref class_name = getattr(klass, Borrowed(st.str.dunder_name));
  if (!class_name) return {};
  Ref message = Ref::steal(PyNumber_Add(st.str.not_tzinfo_head, class_name.get()));
  if (!message) return {};
  PyErr_SetObject(PyExc_TypeError, message.get());
  return {};
}

Ref time_timezone_body(Call& c) { return time_timezone(c, c[1], /*quiet=*/false); }

// ---- _time_localize and _time_normalize ---------------------------------------------

Ref time_localize(Call& c, Borrowed cls, Borrowed obj, Borrowed tz, Known* known) {
  ChronState& st = c.st<ChronState>();
  PyObject* found = nullptr;
  const int has_localize = PyObject_GetOptionalAttr(tz.get(), st.str.localize, &found);
  Ref probe = Ref::steal(found);
  if (has_localize < 0) return {};
  if (has_localize) return call_method(tz, Borrowed(st.str.localize), {obj});

  Ref replaced;
  if (st.capi != nullptr && Py_IS_TYPE(obj.get(), st.capi->DateTimeType)) {
    // datetime.replace(tzinfo=tz) of the exact class: the same fields and
    // fold through the same constructor, which checks tz the same way.
    PyObject* o = obj.get();
    replaced = Ref::steal(st.capi->DateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
        PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o),
        tz.get(), PyDateTime_DATE_GET_FOLD(o), st.capi->DateTimeType));
  } else {
    replaced = call_method(obj, Borrowed(st.str.replace), {tz}, Borrowed(st.kw_tzinfo));
  }
  if (!replaced) return {};
  return sibling_normalize(c, cls, replaced, known);
}

Ref time_localize_body(Call& c) { return time_localize(c, c[0], c[1], c[2]); }

Ref time_normalize(Call& c, Borrowed obj, Known* known) {
  ChronState& st = c.st<ChronState>();
  Ref datetime = global(c, st.str.g_datetime);
  if (!datetime) return {};
  const bool genuine = st.capi != nullptr && datetime.get() == st.datetime_cls;
  // `datetime.fromtimestamp` is read before the arguments are; for the
  // genuine class that read cannot be seen.
  Ref method;
  if (!genuine) {
    method = getattr(datetime, Borrowed(st.str.fromtimestamp));
    if (!method) return {};
  }
  if (genuine && Py_IS_TYPE(obj.get(), st.capi->DateTimeType)) {
    PyObject* zone = datetime_tzinfo(obj.get());
    if (is_fixed_offset(st, zone)) {
      // A fixed offset has no gaps: the instant's wall time is obj's own,
      // as long as the float timestamp still carries every microsecond.
      long long micros = 0;
      if (!utc_micros(st, obj.get(), zone, micros)) return {};
      if (micros > -kExactStampMicros && micros < kExactStampMicros) return same_wall_time(st, obj.get(), zone, 0);
    } else if (zone == Py_None && known != nullptr && known->from_number) {
      // The value was made by fromtimestamp(number); when its timestamp()
      // gives that very number back, fromtimestamp() of it rebuilds the same
      // fields and fold, whose timestamp() is that number again.
      Ref stamp = call_method(obj, Borrowed(st.str.timestamp));
      if (!stamp) return {};
      if (PyFloat_CheckExact(stamp.get()) && PyFloat_AS_DOUBLE(stamp.get()) == known->number) {
        Ref again = same_wall_time(st, obj.get(), Py_None, PyDateTime_DATE_GET_FOLD(obj.get()));
        if (again) known->stamp = std::move(stamp);
        return again;
      }
      return genuine_fromtimestamp(st, stamp, Borrowed(Py_None));
    }
  }
  Ref stamp = call_method(obj, Borrowed(st.str.timestamp));
  if (!stamp) return {};
  Ref zone = getattr(obj, Borrowed(st.str.tzinfo));
  if (!zone) return {};
  if (!method) return genuine_fromtimestamp(st, stamp, zone);
  return call(method, {stamp, zone});
}

Ref time_normalize_body(Call& c) { return time_normalize(c, c[1]); }

// ---- derived values -------------------------------------------------------------

Ref time_timestamp_body(Call& c) {
  ChronState& st = c.st<ChronState>();
  Known known;
  Ref value = sibling_datetime(c, c[0], c[1], c[2], &known);
  if (!value) return {};
  if (st.capi != nullptr && Py_IS_TYPE(value.get(), st.capi->DateTimeType)) {
    PyObject* zone = datetime_tzinfo(value.get());
    if (zone == Py_None && known.stamp) return std::move(known.stamp);
    if (is_fixed_offset(st, zone)) return fixed_offset_timestamp(st, value.get(), zone);
  }
  return call_method(value, Borrowed(st.str.timestamp));
}

Ref time_ceil_body(Call& c) {
  ChronState& st = c.st<ChronState>();
  Ref obj = sibling_datetime(c, c[0], c[1], Borrowed{});
  if (!obj) return {};
  Ref microsecond = getattr(obj, Borrowed(st.str.microsecond));
  if (!microsecond) return {};
  Ref zero = long_of(0);
  if (!zero) return {};
  const int positive = PyObject_RichCompareBool(microsecond.get(), zero.get(), Py_GT);
  if (positive < 0) return {};
  if (!positive) return obj;
  Ref timedelta = global(c, st.str.g_timedelta);
  if (!timedelta) return {};
  if (st.capi != nullptr && timedelta.get() == st.timedelta_cls && Py_IS_TYPE(obj.get(), st.capi->DateTimeType)) {
    // timedelta(seconds=1, microseconds=-us) of the genuine class, normalised
    // as its constructor normalises; the addition is the datetime's own.
    Ref step = Ref::steal(
        st.capi->Delta_FromDelta(0, 1, -PyDateTime_DATE_GET_MICROSECOND(obj.get()), 1, st.capi->DeltaType));
    if (!step) return {};
    return Ref::steal(PyNumber_Add(obj.get(), step.get()));
  }
  Ref one = long_of(1);
  if (!one) return {};
  microsecond = getattr(obj, Borrowed(st.str.microsecond));
  if (!microsecond) return {};
  Ref back = Ref::steal(PyNumber_Negative(microsecond.get()));
  if (!back) return {};
  Ref step = call(timedelta, {one, back}, Borrowed(st.kw_seconds_microseconds));
  if (!step) return {};
  return Ref::steal(PyNumber_Add(obj.get(), step.get()));
}

Ref time_date_body(Call& c) {
  Ref value = sibling_datetime(c, c[0], c[1], Borrowed{});
  if (!value) return {};
  return call_method(value, Borrowed(c.st<ChronState>().str.date_method));
}

// Whether `value.strftime(fmt)` of the exact class calls nothing but C code
// that cannot fail: its timetuple() asks the zone's dst() and makes a
// time.struct_time, and the text comes from time.strftime; both imports of
// `time` go through the __import__ of the calling code's builtins.  So the
// zone is None, a fixed offset or the genuine ZoneInfo (methods in C, on a
// class nobody can change), and the import, time.struct_time and
// time.strftime are the ones this module found.  Any other zone
// goes through strftime, which calls its dst() as often as it does and fails
// as it fails.
bool strftime_is_plain(ChronState& st, PyObject* zone) {
  if (zone != Py_None && !is_fixed_offset(st, zone)) {
    PyTypeObject* type = Py_TYPE(zone);
    if (type != reinterpret_cast<PyTypeObject*>(st.zoneinfo_cls) ||
        !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
      return false;
  }
  // PyImport_Import: `__import__` of the calling frame's __builtins__.
  PyObject* globals = PyEval_GetGlobals();  // borrowed: the running frame holds it
  if (globals == nullptr || !PyDict_CheckExact(globals)) return false;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(globals, st.str.dunder_builtins, &found) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref builtins = Ref::steal(found);
  if (PyModule_CheckExact(builtins.get())) builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
  if (!PyDict_CheckExact(builtins.get()) ||
      PyDict_GetItemRef(builtins.get(), st.str.dunder_import, &found) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref import = Ref::steal(found);
  if (import.get() != st.builtin_import) return false;
  // sys.modules["time"], where the genuine __import__ finds it.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed: the interpreter holds it
  if (!PyDict_CheckExact(modules) || PyDict_GetItemRef(modules, st.str.g_time, &found) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref time_module = Ref::steal(found);
  if (time_module.get() != st.time_module) return false;
  if (PyDict_GetItemRef(PyModule_GetDict(time_module.get()), st.str.strftime, &found) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref strftime = Ref::steal(found);
  if (strftime.get() != st.time_strftime) return false;
  if (PyDict_GetItemRef(PyModule_GetDict(time_module.get()), st.str.struct_time, &found) <= 0) {
    PyErr_Clear();
    return false;
  }
  Ref struct_time = Ref::steal(found);
  return struct_time.get() == st.time_struct_time;
}

Ref time_str_body(Call& c) {
  ChronState& st = c.st<ChronState>();
  Borrowed obj = c[1];
  Ref zoneinfo = global(c, st.str.g_zoneinfo);
  if (!zoneinfo) return {};
  int yes = is_instance(obj, zoneinfo);
  if (yes < 0) return {};
  if (yes) return getattr(obj, Borrowed(st.str.key));
  Ref tzinfo = global(c, st.str.g_tzinfo);
  if (!tzinfo) return {};
  yes = is_instance(obj, tzinfo);
  if (yes < 0) return {};
  if (yes) {
    Ref timezone = global(c, st.str.g_timezone);
    if (!timezone) return {};
    return Ref::steal(PyObject_Repr(timezone.get()));
  }
  Ref value = sibling_datetime(c, c[0], obj, Borrowed{});
  if (!value) return {};
  PyObject* fmt = c[2].get();
  if (st.capi != nullptr && Py_IS_TYPE(value.get(), st.capi->DateTimeType) && PyUnicode_CheckExact(fmt) &&
      (fmt == st.str.default_format || PyUnicode_Compare(fmt, st.str.default_format) == 0) &&
      PyDateTime_GET_YEAR(value.get()) >= 1000 && strftime_is_plain(st, datetime_tzinfo(value.get()))) {
    // The default format on the exact class: every directive is a
    // zero-padded number (a four-digit %Y from year 1000 on), the same text
    // the platform's strftime writes.
    PyObject* v = value.get();
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", PyDateTime_GET_YEAR(v),
                                PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                                PyDateTime_DATE_GET_MICROSECOND(v));
    return Ref::steal(PyUnicode_FromStringAndSize(text, n));
  }
  return call_method(value, Borrowed(st.str.strftime), {c[2]});
}

Ref time_seconds_body(Call& c) {
  ChronState& st = c.st<ChronState>();
  Borrowed obj = c[1];
  if (st.capi != nullptr && Py_IS_TYPE(obj.get(), st.capi->DeltaType)) {
    // The exact class: the integer part is exact in a double (under 2**47),
    // and int + float converts the int first, as here.
    const long long whole = static_cast<long long>(PyDateTime_DELTA_GET_DAYS(obj.get())) * 86400 +
                            PyDateTime_DELTA_GET_SECONDS(obj.get());
    const double fraction = PyDateTime_DELTA_GET_MICROSECONDS(obj.get()) / 1000000.0;
    return Ref::steal(PyFloat_FromDouble(static_cast<double>(whole) + fraction));
  }
  // obj.days * 86400 + obj.seconds + obj.microseconds / 1000000.0, left to right.
  Ref days = getattr(obj, Borrowed(st.str.days));
  if (!days) return {};
  Ref total = Ref::steal(PyNumber_Multiply(days.get(), st.int_86400));
  if (!total) return {};
  Ref seconds = getattr(obj, Borrowed(st.str.seconds));
  if (!seconds) return {};
  total = Ref::steal(PyNumber_Add(total.get(), seconds.get()));
  if (!total) return {};
  Ref microseconds = getattr(obj, Borrowed(st.str.microseconds));
  if (!microseconds) return {};
  Ref fraction = Ref::steal(PyNumber_TrueDivide(microseconds.get(), st.float_million));
  if (!fraction) return {};
  return Ref::steal(PyNumber_Add(total.get(), fraction.get()));
}

// ---- the class ------------------------------------------------------------------

constexpr Param kDatetimeParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "tz", .dflt = dflt::none},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kObjParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kStrParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "fmt", .dflt = dflt::str("%Y-%m-%d %H:%M:%S.%f")},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kTimezoneParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "except_result", .dflt = dflt::sentinel, .annotation = "Any"},
};

constexpr Param kSecondsParams[] = {
    {.name = "cls"},
    {.name = "obj", .annotation = "timedelta"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kNormalizeParams[] = {{.name = "cls"}, {.name = "obj"}};

constexpr Param kLocalizeParams[] = {{.name = "cls"}, {.name = "obj"}, {.name = "tz"}};

constexpr MethodRow kTimeBaseMethods[] = {
    {.fn = {.name = "_time_datetime",
            .doc = "TimeBase._time_datetime(cls, obj, tz=None, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将关键字（now、today、tomorrow、yesterday）、日期时间字符串、时间戳（秒，可为负数；"
                   "Decimal 按其 float 值）、date 或 datetime 转换为 datetime。\n"
                   "字符串自带的时区取代 tz；无时区的值按 tz 本地化，tz 无效时视为无时区；"
                   "带时区的 datetime 原样返回。\n"
                   "\n"
                   ":param obj: 关键字、字符串、数字、date 或 datetime\n"
                   ":param tz: 时区名称、tzinfo 或 datetime\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: datetime",
            .params = kDatetimeParams,
            .body = time_datetime_body},
     .expectation = "期望可转换为 datetime 时间格式"},
    {.fn = {.name = "_time_timestamp",
            .doc = "TimeBase._time_timestamp(cls, obj, tz=None, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 obj 经 _time_datetime 转换后取 POSIX 时间戳（秒）；不带时区的值按本地时间计算。\n"
                   "\n"
                   ":param obj: _time_datetime 接受的任意值\n"
                   ":param tz: 时区\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: float",
            .params = kDatetimeParams,
            .body = time_timestamp_body},
     .expectation = "期望可转换为 timestamp 时间格式"},
    {.fn = {.name = "_time_ceil",
            .doc = "TimeBase._time_ceil(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将时间向上取整到整秒：有微秒时进到下一秒，整秒的值原样返回。\n"
                   "\n"
                   ":param obj: _time_datetime 接受的任意值\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: datetime",
            .params = kObjParams,
            .body = time_ceil_body},
     .expectation = "期望可向上取整时间格式"},
    {.fn = {.name = "_time_date",
            .doc = "TimeBase._time_date(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "取时间在其自身时区中的日期。\n"
                   "\n"
                   ":param obj: _time_datetime 接受的任意值\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: date",
            .params = kObjParams,
            .body = time_date_body},
     .expectation = "期望可转换为 date 时间格式"},
    {.fn = {.name = "_time_str",
            .doc = "TimeBase._time_str(cls, obj, fmt=u'%Y-%m-%d %H:%M:%S.%f', "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "按 fmt 格式化时间；ZoneInfo 返回其名称，其他 tzinfo 返回 datetime.timezone 类的表示。\n"
                   "\n"
                   ":param obj: _time_datetime 接受的任意值，或时区对象\n"
                   ":param fmt: strftime 格式\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: str",
            .params = kStrParams,
            .body = time_str_body},
     .expectation = "期望可转换为 str 格式"},
    {.fn = {.name = "_time_timezone",
            .doc = "TimeBase._time_timezone(cls, obj, except_result: Any = u'tavrin_except_result')\n"
                   "\n"
                   "获取时区：datetime 取其 tzinfo；\"UTC\" 为 timezone.utc，其他名称为 ZoneInfo；"
                   "带 zone 名称的 tzinfo 转换为 ZoneInfo，其他 tzinfo 原样返回。\n"
                   "\n"
                   ":param obj: 时区名称、tzinfo 或 datetime\n"
                   ":param except_result: 获取失败时返回的值\n"
                   ":return: tzinfo 或 None",
            .params = kTimezoneParams,
            .body = time_timezone_body},
     .expectation = "期望获取 timezone 时区信息"},
    {.fn = {.name = "_time_seconds",
            .doc = "TimeBase._time_seconds(cls, obj: timedelta, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 timedelta 转换为秒数：days * 86400 + seconds + microseconds / 1000000.0。\n"
                   "\n"
                   ":param obj: timedelta（或具有 days、seconds、microseconds 属性的对象）\n"
                   ":param except_result: 转换失败时返回的值\n"
                   ":return: float",
            .params = kSecondsParams,
            .body = time_seconds_body},
     .expectation = "期望将 timedelta 时间格式转换为秒格式"},
    {.fn = {.name = "_time_normalize",
            .doc = "TimeBase._time_normalize(cls, obj)\n"
                   "\n"
                   "由 obj 表示的时刻重新得出其时区中的墙上时间（夏令时间隙中的时间移到同一时刻的时间）。\n"
                   "\n"
                   ":param obj: datetime\n"
                   ":return: datetime",
            .params = kNormalizeParams,
            .body = time_normalize_body},
     .expectation = "期望格式化 datetime 的时区"},
    {.fn = {.name = "_time_localize",
            .doc = "TimeBase._time_localize(cls, obj, tz)\n"
                   "\n"
                   "将时区附加到墙上时间并规范化；提供 localize 方法的时区对象由其自行本地化。\n"
                   "\n"
                   ":param obj: datetime\n"
                   ":param tz: tzinfo 或 None\n"
                   ":return: datetime",
            .params = kLocalizeParams,
            .body = time_localize_body},
     .expectation = "期望本地化 datetime 的时区"},
};

constexpr ClassDef kTimeBase{
    .name = "TimeBase",
    .doc = "时间工具类：解析时间字符串，在字符串、时间戳、date、datetime 与时区之间转换。",
    .methods = kTimeBaseMethods,
};

PyObject* class_member(Borrowed cls, const char* name) {
  Ref members = Ref::steal(need(PyObject_GetAttrString(cls.get(), "__dict__")));
  return need(PyMapping_GetItemString(members.get(), name));
}

void exec_chronvane(Module& m) {
  ChronState& st = m.st<ChronState>();
  m.import("re");
  m.import_from("datetime", {"date", "datetime", "timedelta", "timezone", "tzinfo"});
  m.import_from("decimal", {"Decimal"});
  m.import_from("typing", {"Any"});
  m.import_from("zoneinfo", {"ZoneInfo"});
  m.import_from("guardvane", {"_tavrin_except"}, 1);

  st.datetime_cls = m.get("datetime").release();
  st.timedelta_cls = m.get("timedelta").release();
  st.timezone_cls = m.get("timezone").release();
  st.zoneinfo_cls = m.get("ZoneInfo").release();
  {
    Ref time_module = Ref::steal(need(PyImport_ImportModule("time")));
    st.time_strftime = need(PyObject_GetAttrString(time_module.get(), "strftime"));
    st.time_struct_time = need(PyObject_GetAttrString(time_module.get(), "struct_time"));
    st.time_module = time_module.release();
    Ref builtins = Ref::steal(need(PyImport_ImportModule("builtins")));
    st.builtin_import = need(PyObject_GetAttrString(builtins.get(), "__import__"));
  }
  // The C API builds objects of its own classes; it stands in for calls only
  // when those are the classes imported above.
  Ref datetime_module = Ref::steal(need(PyImport_ImportModule("datetime")));
  st.datetime_capsule = need(PyObject_GetAttrString(datetime_module.get(), "datetime_CAPI"));
  st.capi = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(st.datetime_capsule, PyDateTime_CAPSULE_NAME));
  if (st.capi == nullptr) throw PyErrSet{};
  if (type_object(st.capi->DateTimeType) != st.datetime_cls || type_object(st.capi->DeltaType) != st.timedelta_cls ||
      type_object(Py_TYPE(st.capi->TimeZone_UTC)) != st.timezone_cls)
    st.capi = nullptr;

  Ref compile = Ref::steal(need(PyObject_GetAttrString(m.get("re").get(), "compile")));
  Ref pattern = Ref::steal(need(PyUnicode_FromString(kDatePattern)));
  Ref regex = Ref::steal(need(call(compile, {pattern}).release()));
  st.date_regex = regex.dup().release();
  m.set("_DATE_REGEX", std::move(regex));

  Ref parse = make_function(m, kParseTimeStr, nullptr, Borrowed{}, parse_time_str_vectorcall);
  st.parse_fn = parse.dup().release();
  m.set("_parse_time_str", std::move(parse));

  st.kw_tz = interned_tuple({"tz"}).release();
  st.kw_tzinfo = interned_tuple({"tzinfo"}).release();
  st.kw_days = interned_tuple({"days"}).release();
  st.kw_hours_minutes = interned_tuple({"hours", "minutes"}).release();
  st.kw_seconds_microseconds = interned_tuple({"seconds", "microseconds"}).release();
  st.kw_datetime_fields =
      interned_tuple({"year", "month", "day", "hour", "minute", "second", "microsecond"}).release();
  st.int_86400 = need(PyLong_FromLong(86400));
  st.int_6 = need(PyLong_FromLong(6));
  st.int_million = need(PyLong_FromLong(1000000));
  st.float_million = need(PyFloat_FromDouble(1000000.0));

  Ref time_base = build_class(m, kTimeBase);
  st.cm_datetime = class_member(time_base, "_time_datetime");
  st.cm_timezone = class_member(time_base, "_time_timezone");
  st.cm_localize = class_member(time_base, "_time_localize");
  st.cm_normalize = class_member(time_base, "_time_normalize");
  m.set("TimeBase", std::move(time_base));
}

}  // namespace

TAVRIN_DEFINE_MODULE(chronvane, ChronState, "时间工具：时间字符串解析、datetime 与时区的转换。", exec_chronvane)
