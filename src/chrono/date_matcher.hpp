// The date-time pattern of chronvane, matched without Python.
//
// The module compiles this pattern with `re` and keeps it as `_DATE_REGEX`:
//
//   (?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2})
//   (?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?(?P<second>\d{1,2})?
//      (?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$
//
// match_date() answers exactly what `_DATE_REGEX.match(text)` answers: no
// match, or the same eight groups.  That takes three rules of `re` on str:
//   * `\d` is any Unicode decimal digit, so the caller classifies each code
//     point (the module with the interpreter's own digit table);
//   * `$` matches at the end or just before one final "\n";
//   * when several ways of matching exist (a run of digits can be split
//     between hour, minute and second in more than one way), the answer is
//     the first one a backtracking engine finds: greedy repeats try the
//     longest run first, optional parts try "present" before "absent".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::chrono {

// One code point of the input: digit is its decimal value 0..9 when it is a
// decimal digit of any script, else -1.
struct Sym {
  char32_t ch;
  std::int8_t digit;
};

enum Group : int { kYear, kMonth, kDay, kHour, kMinute, kSecond, kMicrosecond, kTimezone, kGroupCount };

// Half-open range of code points; begin == -1 when the group took no part.
struct Span {
  std::int32_t begin = -1;
  std::int32_t end = -1;
  constexpr bool matched() const noexcept { return begin >= 0; }
  constexpr std::int32_t size() const noexcept { return end - begin; }
};

enum class Zone : std::uint8_t { None, Utc, Offset };

struct DateMatch {
  std::array<Span, kGroupCount> groups{};
  // Each numeric group's digits read as a decimal integer (what int() gives
  // for the group's text), 0 for a group that did not take part.
  std::array<std::int32_t, kTimezone> values{};
  // The timezone group: "Z", "+HH:MM"/"-HH:MM" or absent.
  Zone zone = Zone::None;
  std::int8_t zone_sign = 0;  // +1 or -1 for an offset
  std::int32_t zone_hours = 0;
  std::int32_t zone_minutes = 0;
  std::int32_t end = 0;  // where the match ends (a final "\n" is not part of it)

  // The fraction digits as a decimal fraction of a second, in microseconds:
  // "5" is 500000, "000042" is 42; 0 without a fraction.
  std::int32_t fraction_microseconds() const noexcept;
};

std::optional<DateMatch> match_date(std::span<const Sym> text) noexcept;

// No input longer than this can match (a final "\n" included), so callers
// may reject longer text without classifying it.
inline constexpr std::size_t kLongestMatch = 4 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 6 + 6 + 1;

}  // namespace tavrin::chrono
