// Small helpers shared by the fuzz targets: a failure report that shows the input, and a UTF-8
// check written apart from the project's own, so that properties do not lean on the code tested.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace orvanti::fuzz
