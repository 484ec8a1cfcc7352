// Small helpers shared by the fuzz targets: a failure report that shows the input, and a UTF-8
// check written apart from the project's own, so that properties do not lean on the code tested.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  auto shown = [](std::string_view text) { return static_cast<int>(text.size() < 400 ? text.size() : 400); };
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\ndetail: %.*s\n", what, input.size(),
               shown(input), input.data(), shown(detail), detail.data());
  std::abort();
}

// Well-formed UTF-8 after the Unicode standard's table of byte sequences.
inline bool well_formed_utf8(std::string_view s) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  while (i < s.size()) {
    const unsigned b0 = at(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 1;
    else if (b0 == 0xE0) n = 2, lo = 0xA0;
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) n = 2;
    else if (b0 == 0xED) n = 2, hi = 0x9F;
    else if (b0 == 0xF0) n = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 3;
    else if (b0 == 0xF4) n = 3, hi = 0x8F;
    else return false;
    ++i;
    for (int k = 0; k < n; ++k, ++i) {
      const unsigned b = at(i);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

// True when a reader's refusal ends in " at line L column C" that points inside `text` or just
// past its end.
inline bool refusal_names_a_place(std::string_view error, std::string_view text) {
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  unsigned long line = 0, column = 0;
  char tail = 0;
  if (std::sscanf(std::string(error.substr(at)).c_str(), " at line %lu column %lu%c", &line, &column, &tail) != 2) {
    return false;
  }
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return line >= 1 && column >= 1 && line <= lines && column <= text.size() + 1;
}

// Base64 written from its definition, as the reference the readers are checked against: the
// bytes of `body` (the standard alphabet, padding already removed), or nothing when a character
// is outside the alphabet or the bits left over at the end are not zero.
inline std::optional<std::string> reference_base64_body(std::string_view body) {
  auto value_of = [](char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : body) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace orvanti::fuzz
