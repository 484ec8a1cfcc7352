// Where the members of already validated JSON text lie, for readers whose rules need more than the
// parsed value: each key once, and error texts that say where a fault is. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace orvanti::json {

// A byte range [begin, end) of the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One member of an object (its key's string literal and its value) or one element of an array
// (no key), in text order, repeats included.
struct SpanItem {
  std::optional<Span> key;
  Span value;
};

struct SpanContainer {
  bool is_object = false;
  std::vector<SpanItem> items;
  std::size_t close = 0;  // offset of the closing bracket
};

// The offset of the first byte at or after `pos` that is not JSON white space.
std::size_t skip_white(std::string_view text, std::size_t pos);

// The members or elements of the object or array that opens at `pos`.
// REQUIRES: text parsed as JSON, and text[pos] opens an object or an array within it.
SpanContainer scan_container(std::string_view text, std::size_t pos);

// The value written in `span` (the key's text for a key's span).
// REQUIRES: the span came from scan_container over the same text.
Value value_at(std::string_view text, Span span);

// " at line L column C" for a byte offset into `text`, both counted from 1, the column in bytes.
std::string at_position(std::string_view text, std::size_t offset);

// How a value is named in a type error: `string "x"`, "integer `3`", "floating point `1.5`",
// "boolean `true`", "map", "sequence" or "null".
std::string describe_value(const Value& value);

}  // namespace orvanti::json
