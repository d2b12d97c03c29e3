/*
 * Matches the header's date pattern over classified code points by nested loops, one level per
 * part of the pattern, each trying its choices in backtracking order and handing the next position
 * to the level after it. Every level writes spans and values into one shared DateMatch, which
 * later choices overwrite. Only zone_then_end completes a match, after checking the end, so a true
 * return from any level means the whole output is filled in. run falls back to a date-only match
 * when no time part fits, clearing what the failed attempts left behind.
 */
#include "chrono/date_matcher.hpp"

namespace tavrin::chrono {

namespace {

// The search walks the choices in the order a backtracking engine takes
// them and stops at the first complete match.  Each level is a loop over
// its alternatives, longest or "present" first; the input is at most a few
// dozen code points long, so the whole tree is small.
class Matcher {
 public:
  explicit Matcher(std::span<const Sym> text) noexcept
      : text_(text), n_(static_cast<std::int32_t>(text.size())) {}

  std::optional<DateMatch> run() noexcept {
    // The year is always exactly four digits, so it is fixed once, outside the loops.
    if (!digits(0, 4) || !is(4, U'-')) return std::nullopt;
    set(kYear, 0, 4);
    // The month is tried with two digits first, as `\d{1,2}` is greedy; for "2024-1-05" the
    // two-digit try fails at the '-', so the month is "1".
    for (std::int32_t month = 2; month >= 1; --month) {
      if (!digits(5, month) || !is(5 + month, U'-')) continue;
      set(kMonth, 5, month);
      const std::int32_t day_at = 5 + month + 1;
      for (std::int32_t day = 2; day >= 1; --day) {
        if (!digits(day_at, day)) continue;
        set(kDay, day_at, day);
        const std::int32_t after_day = day_at + day;
        if (time_part(after_day)) return out_;
        // Failed time attempts leave hour, minute and other spans set in out_; without this they
        // would leak into a date-only answer.
        clear_time();
        if (at_end(after_day)) {
          out_.end = after_day;
          return out_;
        }
      }
    }
    return std::nullopt;
  }

 private:
  // `[ T](?P<hour>..):?(?P<minute>..):?(?P<second>..)?(?:\.(?P<microsecond>..))?(?P<timezone>..)?`
  // followed by `$`.
  bool time_part(std::int32_t at) noexcept {
    if (!is(at, U' ') && !is(at, U'T')) return false;
    const std::int32_t hour_at = at + 1;
    for (std::int32_t hour = 2; hour >= 1; --hour) {
      if (!digits(hour_at, hour)) continue;
      set(kHour, hour_at, hour);
      const std::int32_t after_hour = hour_at + hour;
      // The optional colon is tried present first; for "T1230" there is no colon, so the hour is
      // "12" and the minute is "30".
      for (int colon = 1; colon >= 0; --colon) {
        if (colon && !is(after_hour, U':')) continue;
        const std::int32_t minute_at = after_hour + colon;
        for (std::int32_t minute = 2; minute >= 1; --minute) {
          if (!digits(minute_at, minute)) continue;
          set(kMinute, minute_at, minute);
          if (after_minute(minute_at + minute)) return true;
        }
      }
    }
    return false;
  }

  bool after_minute(std::int32_t at) noexcept {
    for (int colon = 1; colon >= 0; --colon) {
      if (colon && !is(at, U':')) continue;
      const std::int32_t second_at = at + colon;
      // A count of 0 stands for the absent second group and is tried last, after the two-digit and
      // one-digit runs.
      for (std::int32_t second = 2; second >= 0; --second) {
        if (second > 0) {
          if (!digits(second_at, second)) continue;
          set(kSecond, second_at, second);
        } else {
          unset(kSecond);
        }
        if (after_second(second_at + second)) return true;
      }
    }
    return false;
  }

  bool after_second(std::int32_t at) noexcept {
    if (is(at, U'.')) {
      // The longest fraction is tried first; "12.1234567" fails at six digits, because the seventh
      // digit is not the end.
      for (std::int32_t fraction = 6; fraction >= 1; --fraction) {
        if (!digits(at + 1, fraction)) continue;
        set(kMicrosecond, at + 1, fraction);
        if (zone_then_end(at + 1 + fraction)) return true;
      }
    }
    // With no fraction that reaches the end, the match continues at the '.' itself, which only a
    // zone or the end can follow, so it fails.
    unset(kMicrosecond);
    return zone_then_end(at);
  }

  bool zone_then_end(std::int32_t at) noexcept {
    // A 'Z' that is not at the end falls through to the final end check, which then fails, since
    // that position holds the 'Z'.
    if (is(at, U'Z')) {
      if (at_end(at + 1)) {
        out_.groups[kTimezone] = {at, at + 1};
        out_.zone = Zone::Utc;
        out_.end = at + 1;
        return true;
      }
    } else if ((is(at, U'+') || is(at, U'-')) && digits(at + 1, 2) && is(at + 3, U':') &&
               digits(at + 4, 2) && at_end(at + 6)) {
      out_.groups[kTimezone] = {at, at + 6};
      out_.zone = Zone::Offset;
      out_.zone_sign = text_[at].ch == U'+' ? 1 : -1;
      out_.zone_hours = number(at + 1, 2);
      out_.zone_minutes = number(at + 4, 2);
      out_.end = at + 6;
      return true;
    }
    if (!at_end(at)) return false;
    out_.groups[kTimezone] = {};
    out_.zone = Zone::None;
    out_.end = at;
    return true;
  }

  bool is(std::int32_t at, char32_t ch) const noexcept { return at < n_ && text_[at].ch == ch; }

  // `count` decimal digits start at `at`.
  bool digits(std::int32_t at, std::int32_t count) const noexcept {
    // This bound check comes before the loop, so the loop never reads past the text.
    if (at + count > n_) return false;
    for (std::int32_t i = at; i < at + count; ++i)
      if (text_[i].digit < 0) return false;
    return true;
  }

  // `$` without MULTILINE: the very end, or just before a final newline.
  bool at_end(std::int32_t at) const noexcept {
    // For example, "2024-01-05\n" matches with end 10, so the newline is not part of the match.
    return at == n_ || (at + 1 == n_ && text_[at].ch == U'\n');
  }

  std::int32_t number(std::int32_t at, std::int32_t count) const noexcept {
    std::int32_t value = 0;
    for (std::int32_t i = at; i < at + count; ++i) value = value * 10 + text_[i].digit;
    return value;
  }

  void set(Group g, std::int32_t at, std::int32_t count) noexcept {
    out_.groups[g] = {at, at + count};
    out_.values[g] = number(at, count);
  }

  void unset(Group g) noexcept {
    out_.groups[g] = {};
    out_.values[g] = 0;
  }

  void clear_time() noexcept {
    for (Group g : {kHour, kMinute, kSecond, kMicrosecond}) unset(g);
    out_.groups[kTimezone] = {};
    out_.zone = Zone::None;
  }

  std::span<const Sym> text_;
  std::int32_t n_;
  DateMatch out_{};
};

}  // namespace

std::int32_t DateMatch::fraction_microseconds() const noexcept {
  const Span fraction = groups[kMicrosecond];
  if (!fraction.matched()) return 0;
  std::int32_t value = values[kMicrosecond];
  // Pads the fraction to six digits: "25" has size 2, so 25 is multiplied by 10 four times, giving
  // 250000.
  for (std::int32_t digits = fraction.size(); digits < 6; ++digits) value *= 10;
  return value;
}

std::optional<DateMatch> match_date(std::span<const Sym> text) noexcept {
  // Spans are 32-bit; nothing that long can match anyway.
  if (text.size() > kLongestMatch) return std::nullopt;
  return Matcher(text).run();
}

}  // namespace tavrin::chrono
