/*
 * Counts Unicode scalar values and tests for white-space-only text by walking UTF-8 with
 * utf8::decode_next; the two functions share only the private white-space check.
 */
#include "agent_runtime/engine/text_measure.h"

#include <cstddef>

#include "common/text/utf8.h"

namespace orvanti::agent {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII, one byte per character, needs no decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else if (!utf8::decode_next(text, pos)) {
      // A failed decode steps one byte, so each ill-formed byte counts as one character and the
      // loop always moves forward.
      ++pos;
    }
    ++count;
  }
  return count;
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::decode_next(text, pos);
    // Any ill-formed sequence makes the text not blank; empty text skips the loop and counts as
    // blank.
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace orvanti::agent
