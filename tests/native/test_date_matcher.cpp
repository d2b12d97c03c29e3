// The date matcher on its own: each case gives the text and what `re` answers
// for it (the eight groups, "-" for a group that took no part, or no match).
// The expectations were read off Python's `re` with the same pattern; the
// Python suite checks the matcher against `re` itself on generated input.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "chrono/date_matcher.hpp"

using tavrin::chrono::DateMatch;
using tavrin::chrono::kGroupCount;
using tavrin::chrono::match_date;
using tavrin::chrono::Sym;
using tavrin::chrono::Zone;

namespace {

// Each failed expectation or check adds one here; main prints the total and exits with failure
// status when it is not zero.
int failures = 0;

// Decimal digits of a few scripts, enough for the cases below.
std::int8_t digit_of(char32_t ch) {
  // A code point counts as a digit when it lies in the ten code points from one of these zeros,
  // and its value is the offset from that zero: for example '7' - '0' gives 7. Anything else gives
  // -1.
  for (char32_t zero : {U'0', U'\uFF10', U'\u0660', U'\u0966', U'\U0001D7CE'})
    if (ch >= zero && ch <= zero + 9) return static_cast<std::int8_t>(ch - zero);
  return -1;
}

std::vector<Sym> symbols(const std::u32string& text) {
  std::vector<Sym> out;
  // Each code point is paired with its digit value, or -1, which is the form match_date reads.
  for (char32_t ch : text) out.push_back({ch, digit_of(ch)});
  return out;
}

std::string narrow(const std::u32string& text) {
  std::string out;
  for (char32_t ch : text) {
    if (ch == U'\n') {
      out += "\\n";
    } else if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
      out += buf;
    }
  }
  return out;
}

// Group texts with non-ASCII digits shown as their ASCII value, "-" when unset.
std::vector<std::string> groups_of(const std::u32string& text, const DateMatch& m) {
  std::vector<std::string> out;
  for (int g = 0; g < kGroupCount; ++g) {
    const auto span = m.groups[g];
    if (!span.matched()) {
      out.push_back("-");
      continue;
    }
    std::string piece;
    for (auto i = span.begin; i < span.end; ++i) {
      const std::int8_t d = digit_of(text[i]);
      // Digits of any script are written as their ASCII value, so groups read from fullwidth or
      // Arabic-Indic digits compare equal to ASCII expectations such as "2025".
      piece += d >= 0 ? static_cast<char>('0' + d) : static_cast<char>(text[i]);
    }
    out.push_back(piece);
  }
  return out;
}

// With no `want`, the text must not match at all. Otherwise it must match, and all eight group
// texts must equal `want` in order.
void expect(const std::u32string& text, std::optional<std::vector<std::string>> want) {
  const auto syms = symbols(text);
  const auto got = match_date(syms);
  if (!want) {
    if (got) {
      std::printf("FAIL %s: matched, expected no match\n", narrow(text).c_str());
      ++failures;
    }
    return;
  }
  if (!got) {
    std::printf("FAIL %s: no match\n", narrow(text).c_str());
    ++failures;
    return;
  }
  const auto have = groups_of(text, *got);
  if (have != *want) {
    std::string shown;
    // On a mismatch, prints the groups actually got, each followed by a space.
    for (const auto& g : have) shown += g + " ";
    std::printf("FAIL %s: got %s\n", narrow(text).c_str(), shown.c_str());
    ++failures;
  }
}

// Used for facts the group texts cannot show, such as the numeric values, the zone fields and the
// end position.
void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL %s\n", what);
    ++failures;
  }
}

using G = std::vector<std::string>;

}  // namespace

int main() {
  // Dates alone, one- and two-digit month and day.
  expect(U"2025-06-25", G{"2025", "06", "25", "-", "-", "-", "-", "-"});
  expect(U"2025-6-5", G{"2025", "6", "5", "-", "-", "-", "-", "-"});
  expect(U"2025-06-25\n", G{"2025", "06", "25", "-", "-", "-", "-", "-"});
  // A single final newline is accepted, but two newlines or "\r\n" are not.
  expect(U"2025-06-25\n\n", std::nullopt);
  expect(U"2025-06-25\r\n", std::nullopt);
  expect(U" 2025-06-25", std::nullopt);
  expect(U"2025-06-25 ", std::nullopt);
  expect(U"2025-06-251", std::nullopt);
  expect(U"2025-06-2510:30", std::nullopt);
  expect(U"202-06-25", std::nullopt);
  expect(U"2025-06", std::nullopt);
  expect(U"", std::nullopt);
  // Full times and every separator.
  expect(U"2025-06-25T10:30:45.5Z", G{"2025", "06", "25", "10", "30", "45", "5", "Z"});
  expect(U"2025-06-25 10:30:45.000042+08:00", G{"2025", "06", "25", "10", "30", "45", "000042", "+08:00"});
  expect(U"2025-06-25 10:30-05:30", G{"2025", "06", "25", "10", "30", "-", "-", "-05:30"});
  expect(U"2025-06-25 10:30:45+05:75\n", G{"2025", "06", "25", "10", "30", "45", "-", "+05:75"});
  expect(U"2025-06-25 10:30.5", G{"2025", "06", "25", "10", "30", "-", "5", "-"});
  expect(U"2025-06-25 10:30:45.1234567", std::nullopt);
  expect(U"2025-06-25 10:30:45 +08:00", std::nullopt);
  expect(U"2025-06-25 10:30:45+0800", std::nullopt);
  expect(U"2025-06-25 10:30:45Z\n", G{"2025", "06", "25", "10", "30", "45", "-", "Z"});
  expect(U"2025-06-25 10:30:45ZZ", std::nullopt);
  expect(U"2025-06-25t10:30", std::nullopt);
  // The two digits are split into a one-digit hour and a one-digit minute, and the trailing colon
  // is taken as the optional one (see "10:30:" below).
  expect(U"2025-06-25 10:", G{"2025", "06", "25", "1", "0", "-", "-", "-"});
  expect(U"2025-06-25 10::30", std::nullopt);
  // Runs of digits split by backtracking.
  expect(U"2025-06-25 10", G{"2025", "06", "25", "1", "0", "-", "-", "-"});
  // Hour, minute and second take at most two digits each, so "1030" splits 10 and 30, "103" splits
  // 10 and 3, and the seven digits of "1030456" leave one digit over, which gives no match.
  expect(U"2025-06-25 1030", G{"2025", "06", "25", "10", "30", "-", "-", "-"});
  expect(U"2025-06-25 103", G{"2025", "06", "25", "10", "3", "-", "-", "-"});
  expect(U"2025-06-25 10304", G{"2025", "06", "25", "10", "30", "4", "-", "-"});
  expect(U"2025-06-25 103045", G{"2025", "06", "25", "10", "30", "45", "-", "-"});
  expect(U"2025-06-25 1030456", std::nullopt);
  expect(U"2025-06-25 1:3045", G{"2025", "06", "25", "1", "30", "45", "-", "-"});
  expect(U"2025-06-25 10:3:4", G{"2025", "06", "25", "10", "3", "4", "-", "-"});
  expect(U"2025-06-25 1:2", G{"2025", "06", "25", "1", "2", "-", "-", "-"});
  expect(U"2025-06-25 10:30:", G{"2025", "06", "25", "10", "30", "-", "-", "-"});  // the colon is optional
  // With a single digit after the date, there is not enough to fill both the hour and the minute.
  expect(U"2025-6-25 1", std::nullopt);
  // Digits of other scripts count as digits.
  expect(U"\uFF12\uFF10\uFF12\uFF15-\uFF10\uFF16-\uFF12\uFF15", G{"2025", "06", "25", "-", "-", "-", "-", "-"});
  expect(U"\u0662\u0660\u0662\u0665-\u0666-\u0667 \u0661\u0660:\u0663\u0660+\u0660\u0668:\u0660\u0660",
         G{"2025", "6", "7", "10", "30", "-", "-", "+08:00"});
  expect(U"2025-06-25T\U0001D7CF\U0001D7CE", G{"2025", "06", "25", "1", "0", "-", "-", "-"});
  // Values: digits read as numbers, the zone split, the fraction scaled.
  {
    const auto syms = symbols(U"\uFF12\uFF10\uFF12\uFF15-06-25 23:59:59.5-05:30");
    const auto m = match_date(syms);
    check(m.has_value(), "values: matched");
    if (m) {
      check(m->values[tavrin::chrono::kYear] == 2025, "values: year");
      check(m->values[tavrin::chrono::kSecond] == 59, "values: second");
      // values[kMicrosecond] holds the fraction digits as a plain number: ".5" gives 5.
      // fraction_microseconds scales that to six places, so 5 becomes 500000 and ".000042" gives
      // 42.
      check(m->values[tavrin::chrono::kMicrosecond] == 5, "values: fraction digits");
      check(m->fraction_microseconds() == 500000, "values: fraction as microseconds");
      check(m->zone == Zone::Offset && m->zone_sign == -1 && m->zone_hours == 5 && m->zone_minutes == 30,
            "values: zone");
      check(m->end == static_cast<std::int32_t>(syms.size()), "values: end");
    }
    const auto z = match_date(symbols(U"2025-06-25 10:30:45.000042Z\n"));
    // The text is 28 code points, and end is 27 because the final newline is accepted but not
    // counted as consumed.
    check(z && z->zone == Zone::Utc && z->fraction_microseconds() == 42 && z->end == 27, "values: Z");
    const auto none = match_date(symbols(U"2025-06-25"));
    check(none && none->zone == Zone::None && none->fraction_microseconds() == 0, "values: no zone");
  }
  // Long input is rejected, never read past its end.
  {
    // The 32-character timestamp is followed by 200 zeros, and the whole text must be rejected.
    // The empty span below checks the zero-length edge.
    std::u32string longer = U"2025-06-25 10:30:45.123456+08:00";
    longer += std::u32string(200, U'0');
    expect(longer, std::nullopt);
    check(!match_date({}).has_value(), "empty span");
  }
  // The exit status lets a test runner see the result without parsing the output.
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
