// How the engine measures streamed text: characters are Unicode scalar values, and "blank"
// text is empty once Unicode white space is trimmed from both ends. Pure, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvanti::agent {

// Scalar values in `text`; each byte of an ill-formed sequence counts as one, so the count
// is defined for any bytes.
std::uint64_t count_chars(std::string_view text);

// True when `text` holds nothing but characters with the Unicode White_Space property.
bool is_blank(std::string_view text);

// a + b, stopping at the largest unsigned 64-bit value.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace orvanti::agent
