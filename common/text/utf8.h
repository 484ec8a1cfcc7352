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

// The text with every ill-formed sequence replaced by U+FFFD, one for each maximal prefix of a
// well-formed sequence (at least one byte), as browsers and most decoders repair text.
std::string to_valid(std::string_view text);

// At most `max_scalars` scalar values of `text` (repaired as by to_valid), followed by "…" when
// anything was cut: how status messages are kept short.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars);

// Number of Unicode scalar values. REQUIRES: is_valid(text).
std::size_t count_scalars(std::string_view text);

}  // namespace orvanti::utf8
