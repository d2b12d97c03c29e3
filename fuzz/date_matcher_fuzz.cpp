// Coverage-guided fuzzing of the date matcher against a reference matcher.
//
// The reference is a small backtracking regular-expression engine that knows
// nothing of dates: it runs the module's pattern written out as a tree of
// nodes (sequences, capturing groups, greedy repeats, classes, `$`), trying
// alternatives in the order a backtracking engine does and restoring captures
// when it backs out of a group.  For every input both must agree on whether
// the text matches and, when it does, on every group's span and value, the
// zone and where the match ends.  A disagreement aborts with both answers.
//
// Input bytes become code points by a fixed table (shared with
// check_with_re.py, which holds both matchers to Python's `re`):
//   0x00-0x7F  the ASCII character itself
//   0x80-0xBF  a decimal digit of another script: full-width, Arabic-Indic,
//              Devanagari or mathematical bold, value (b & 15) % 10
//   0xC0-0xFF  one of twelve code points that look like digits or
//              separators but are neither for the pattern
//
// Built three ways by run_date_matcher.sh: with -fsanitize=fuzzer (libFuzzer's
// main), and with -DDATE_MATCHER_REPLAY, a main that runs given files (or the
// files of given directories) through both matchers and prints one line per
// input for check_with_re.py.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chrono/date_matcher.hpp"

namespace {

using tavrin::chrono::DateMatch;
using tavrin::chrono::kGroupCount;
using tavrin::chrono::match_date;
using tavrin::chrono::Span;
using tavrin::chrono::Sym;
using tavrin::chrono::Zone;

constexpr char32_t kZeros[] = {U'\uFF10', U'\u0660', U'\u0966', U'\U0001D7CE'};
constexpr char32_t kOthers[] = {U'\u3000', U'\u00A0', U'\u2028', U'\uFF1A', U'\uFF0D', U'\u00B2',
                                U'\u0131', 0xD800,    U'\u0085', U'\u2212', U'\uFF34', U'\u065F'};

Sym symbol_of(std::uint8_t b) {
  if (b < 0x80) return {b, static_cast<std::int8_t>(b >= '0' && b <= '9' ? b - '0' : -1)};
  if (b < 0xC0) {
    const int index = b - 0x80;
    const int digit = (index & 15) % 10;
    return {kZeros[index >> 4] + static_cast<char32_t>(digit), static_cast<std::int8_t>(digit)};
  }
  return {kOthers[(b - 0xC0) % 12], -1};
}

std::vector<Sym> symbols_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Sym> out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(symbol_of(data[i]));
  return out;
}

// ---- the reference: a generic backtracking engine -------------------------------

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum Kind { Seq, Group, Repeat, Digit, Char, Set, Alt, End } kind;
  std::vector<NodePtr> items;  // Seq, Alt: the parts; Group, Repeat: one child
  int group = -1;              // Group
  int min = 0, max = 0;        // Repeat (greedy)
  std::u32string chars;        // Char (one), Set (any of)
};

NodePtr seq(std::vector<NodePtr> items) { return std::make_shared<Node>(Node{Node::Seq, std::move(items)}); }
NodePtr group(int index, NodePtr child) {
  Node n{Node::Group, {std::move(child)}};
  n.group = index;
  return std::make_shared<Node>(std::move(n));
}
NodePtr repeat(NodePtr child, int min, int max) {
  Node n{Node::Repeat, {std::move(child)}};
  n.min = min;
  n.max = max;
  return std::make_shared<Node>(std::move(n));
}
NodePtr optional(NodePtr child) { return repeat(std::move(child), 0, 1); }
NodePtr digit() { return std::make_shared<Node>(Node{Node::Digit}); }
NodePtr digits(int min, int max) { return repeat(digit(), min, max); }
NodePtr ch(char32_t c) {
  Node n{Node::Char};
  n.chars = std::u32string(1, c);
  return std::make_shared<Node>(std::move(n));
}
NodePtr set(std::u32string chars) {
  Node n{Node::Set};
  n.chars = std::move(chars);
  return std::make_shared<Node>(std::move(n));
}
NodePtr alt(NodePtr a, NodePtr b) { return std::make_shared<Node>(Node{Node::Alt, {std::move(a), std::move(b)}}); }
NodePtr end() { return std::make_shared<Node>(Node{Node::End}); }

// (?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2})
// (?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?(?P<second>\d{1,2})?
//    (?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$
NodePtr date_pattern() {
  NodePtr zone = alt(ch(U'Z'), seq({set(U"+-"), digits(2, 2), ch(U':'), digits(2, 2)}));
  NodePtr time = seq({set(U" T"), group(3, digits(1, 2)), optional(ch(U':')), group(4, digits(1, 2)),
                      optional(ch(U':')), optional(group(5, digits(1, 2))),
                      optional(seq({ch(U'.'), group(6, digits(1, 6))})), optional(group(7, zone))});
  return seq({group(0, digits(4, 4)), ch(U'-'), group(1, digits(1, 2)), ch(U'-'), group(2, digits(1, 2)),
              optional(time), end()});
}

class Reference {
 public:
  Reference(NodePtr pattern, std::span<const Sym> text) : pattern_(std::move(pattern)), text_(text) {}

  // The groups of the first match found from position 0, or nothing.
  std::optional<std::array<Span, kGroupCount>> match() {
    caps_.fill(Span{});
    std::optional<std::array<Span, kGroupCount>> found;
    run(*pattern_, 0, [&](int at) {
      end_ = at;
      found = caps_;
      return true;
    });
    return found;
  }
  int end() const { return end_; }

 private:
  using Cont = std::function<bool(int)>;

  bool run(const Node& n, int at, const Cont& k) {
    const int size = static_cast<int>(text_.size());
    switch (n.kind) {
      case Node::Digit:
        return at < size && text_[at].digit >= 0 && k(at + 1);
      case Node::Char:
        return at < size && text_[at].ch == n.chars[0] && k(at + 1);
      case Node::Set:
        return at < size && n.chars.find(text_[at].ch) != std::u32string::npos && k(at + 1);
      case Node::End:
        // without MULTILINE: the end, or just before a final newline
        return (at == size || (at + 1 == size && text_[at].ch == U'\n')) && k(at);
      case Node::Seq:
        return run_seq(n, 0, at, k);
      case Node::Alt:
        return run(*n.items[0], at, k) || run(*n.items[1], at, k);
      case Node::Group: {
        const Span saved = caps_[n.group];
        const bool ok = run(*n.items[0], at, [&](int after) {
          const Span inner = caps_[n.group];
          caps_[n.group] = {at, after};
          if (k(after)) return true;
          caps_[n.group] = inner;
          return false;
        });
        if (!ok) caps_[n.group] = saved;
        return ok;
      }
      case Node::Repeat:
        return run_repeat(n, 0, at, k);
    }
    return false;
  }

  bool run_seq(const Node& n, std::size_t i, int at, const Cont& k) {
    if (i == n.items.size()) return k(at);
    return run(*n.items[i], at, [&](int after) { return run_seq(n, i + 1, after, k); });
  }

  // Greedy: one more iteration first, then stop (once the minimum is met).
  // An iteration that consumes nothing ends the repeat, as engines do.
  bool run_repeat(const Node& n, int count, int at, const Cont& k) {
    if (count < n.max) {
      const bool more = run(*n.items[0], at, [&](int after) {
        if (after == at && count >= n.min) return false;
        return run_repeat(n, count + 1, after, k);
      });
      if (more) return true;
    }
    return count >= n.min && k(at);
  }

  NodePtr pattern_;
  std::span<const Sym> text_;
  std::array<Span, kGroupCount> caps_{};
  int end_ = -1;
};

// The integer a group's digits read as, as the matcher reports them.
std::int32_t value_of(std::span<const Sym> text, Span s) {
  std::int32_t v = 0;
  for (int i = s.begin; i < s.end; ++i) v = v * 10 + text[i].digit;
  return v;
}

// ---- comparing the two -------------------------------------------------------------

std::string describe(std::span<const Sym> text) {
  std::string out;
  for (const Sym& s : text) {
    char buf[16];
    std::snprintf(buf, sizeof buf, s.ch < 0x80 && s.ch >= 0x20 ? "%c" : "\\u%04X", static_cast<unsigned>(s.ch));
    out += buf;
  }
  return out;
}

[[noreturn]] void disagree(std::span<const Sym> text, const char* what) {
  std::fprintf(stderr, "date matcher and reference disagree (%s) on \"%s\"\n", what, describe(text).c_str());
  std::abort();
}

// Runs both and aborts on any difference.  Returns the matcher's answer.
std::optional<DateMatch> check_one(std::span<const Sym> text) {
  static const NodePtr pattern = date_pattern();
  const auto got = match_date(text);
  Reference reference(pattern, text);
  const auto want = reference.match();
  if (got.has_value() != want.has_value()) disagree(text, got ? "matcher matched" : "reference matched");
  if (!got) return got;
  for (int g = 0; g < kGroupCount; ++g) {
    const Span a = got->groups[g], b = (*want)[g];
    if (a.matched() != b.matched() || (a.matched() && (a.begin != b.begin || a.end != b.end)))
      disagree(text, "group span");
    if (g < tavrin::chrono::kTimezone && got->values[g] != (b.matched() ? value_of(text, b) : 0))
      disagree(text, "group value");
  }
  if (got->end != reference.end()) disagree(text, "match end");
  const Span zone = (*want)[tavrin::chrono::kTimezone];
  if (!zone.matched()) {
    if (got->zone != Zone::None) disagree(text, "zone kind");
  } else if (zone.size() == 1) {
    if (got->zone != Zone::Utc) disagree(text, "zone kind");
  } else {
    const int sign = text[zone.begin].ch == U'+' ? 1 : -1;
    if (got->zone != Zone::Offset || got->zone_sign != sign || got->zone_hours != value_of(text, {zone.begin + 1, zone.begin + 3}) ||
        got->zone_minutes != value_of(text, {zone.begin + 4, zone.begin + 6}))
      disagree(text, "zone offset");
  }
  // The fraction as a decimal fraction of a second.
  const Span fraction = (*want)[tavrin::chrono::kMicrosecond];
  std::int32_t micro = fraction.matched() ? value_of(text, fraction) : 0;
  for (int n = fraction.matched() ? fraction.size() : 6; n < 6; ++n) micro *= 10;
  if (got->fraction_microseconds() != micro) disagree(text, "fraction");
  return got;
}

}  // namespace

#ifndef DATE_MATCHER_REPLAY

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = symbols_of(data, size);
  check_one(text);
  return 0;
}

#else

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace {

// One line per input: the hex of its bytes, then "-" or the eight group
// spans (begin:end, "-" when unset) and the match end.
void replay(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto text = symbols_of(bytes.data(), bytes.size());
  const auto got = check_one(text);
  std::string line;
  for (std::uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    line += buf;
  }
  if (line.empty()) line = "_";
  if (!got) {
    std::printf("%s -\n", line.c_str());
    return;
  }
  for (const Span& s : got->groups) {
    char buf[32];
    if (s.matched())
      std::snprintf(buf, sizeof buf, " %d:%d", s.begin, s.end);
    else
      std::snprintf(buf, sizeof buf, " -");
    line += buf;
  }
  std::printf("%s%s %d %d\n", line.c_str(), "", got->end, got->fraction_microseconds());
}

void replay_path(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) return replay(path);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  for (const auto& name : names) replay_path(path + "/" + name);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) replay_path(argv[i]);
  return 0;
}

#endif
