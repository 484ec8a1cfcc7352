// Base64 with the standard alphabet (RFC 4648): a padded encoder without line breaks and a strict
// decoder. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace orvanti::desktop {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

// Accepts only whole groups of four symbols, the last one padded with "=" exactly as the encoder
// writes it, and nothing else: no white space, no line breaks, no prefix. The error texts:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or a misplaced "="
//   "Invalid input length: {symbols}"              a last group of one symbol
//   "Invalid padding"                              missing, short or surplus "="
//   "Invalid last symbol {byte}, offset {offset}."  a last symbol whose unused bits are not zero
Expected<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvanti::desktop
