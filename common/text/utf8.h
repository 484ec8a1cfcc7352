// UTF-8 helpers shared by every deliverable. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::utf8 {

// Decodes the scalar value starting at text[pos] and advances pos past it.
// Returns nullopt (pos unchanged) for an ill-formed sequence: overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are all refused.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// Appends the UTF-8 form of a scalar value. REQUIRES: cp is a Unicode scalar value.
void append(std::string& out, char32_t cp);

// Number of Unicode scalar values. REQUIRES: is_valid(text).
std::size_t count_scalars(std::string_view text);

}  // namespace orvanti::utf8
