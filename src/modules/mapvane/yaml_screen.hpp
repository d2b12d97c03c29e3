// What a scan of the characters can tell about a YAML text before libyaml
// reads it: pure C++, no Python.
//
// libyaml and PyYAML's pure reader, scanner and parser read most texts alike,
// but not all.  Where both succeed they were seen to differ, and this screen
// refuses, wherever the text holds
//   - a character the pure reader refuses (control characters, surrogates,
//     U+FFFE, U+FFFF), a tab, a carriage return (universal newlines leave
//     none in a text file), U+0085, U+2028 or U+2029;
//   - U+FEFF anywhere but at the very start;
//   - a directive (a line that starts with '%');
//   - a tag: a '!' that does not continue a word ("Hello!" does);
//   - a block scalar header followed by a comment without a blank ("|-#").
// A '?' inside a plain scalar of a flow collection ("[a?]") ends the scalar
// for the pure scanner only; that one is found on the composed nodes, which
// tell the flow context (yaml_read.cpp).  Where libyaml fails and the pure classes succeed (or fail with other words)
// the caller reads the text again through the pure classes, so those classes
// need no screen.  Nesting depth is measured on the composed nodes instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::mapvane {

// The pure reader's printable set (yaml.reader.Reader.NON_PRINTABLE).
constexpr bool yaml_printable(char32_t ch) noexcept {
  return ch == 0x09 || ch == 0x0A || ch == 0x0D || (ch >= 0x20 && ch <= 0x7E) || ch == 0x85 ||
         (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF);
}

// True when nothing in text[0, n) falls into one of the classes above.  Char
// is the width of one code point (uint8_t, uint16_t or uint32_t: Python's
// three string kinds).
template <class Char>
bool yaml_text_is_plain(const Char* text, std::size_t n) noexcept {
  bool word = false;       // the previous character continues a word: a '!' after it is text
  bool line_start = true;  // at the first character of a line
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t ch = static_cast<char32_t>(text[i]);
    if (ch < 0x80) {
      switch (ch) {
        case '\t':
        case '\r':
          return false;
        case '%':
          if (line_start) return false;
          break;
        case '#':
          // "|-#", ">+2#": a header, its indicators, then the '#' without a blank
          for (std::size_t j = i; j-- > 0;) {
            const char32_t before = static_cast<char32_t>(text[j]);
            if (before == '|' || before == '>') return false;
            if (before != '-' && before != '+' && (before < '0' || before > '9')) break;
          }
          break;
        case '!':
          if (!word) return false;
          line_start = false;
          continue;  // a '!' inside a word keeps it one
        default:
          if (!yaml_printable(ch)) return false;
      }
      word = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      line_start = ch == '\n';
      continue;
    }
    if (!yaml_printable(ch) || ch == 0x85 || ch == 0x2028 || ch == 0x2029) return false;
    if (ch == 0xFEFF) {
      if (i > 0) return false;
      continue;  // the byte order mark is skipped: the first line starts after it
    }
    word = true;  // no token starts right after a letter, CJK included
    line_start = false;
  }
  return true;
}

}  // namespace tavrin::mapvane
