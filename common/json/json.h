// The JSON layer shared by every deliverable: one value type, one reader, two writers.
// Pure functions, any thread.
//
// Rules that hold across the system:
// - objects keep their keys in insertion order; a repeated key keeps the later value at the
//   position where the key first appeared;
// - three kinds of number are kept apart: non-negative integers up to 2^64-1 (number_unsigned),
//   negative integers down to -2^63 (number_integer) and doubles (number_float); any other
//   number, such as 1.0, 1e3, -0 or an integer too large for 64 bits, is a double;
// - nesting of arrays and objects is limited to 127 levels; the 128th is an error;
// - one value per text: anything but white space after it is an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace orvanti::json {

// nlohmann's ordered_json serves as the value type. Build values only through our reader
// or the value type's constructors; never with nlohmann::ordered_json::parse, which is
// quadratic in the number of keys of one object and does not keep our number kinds.
using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

inline constexpr int kMaxDepth = 127;

// Parses one JSON text. The error text describes the fault and ends with
// " at line L column C" (both 1-based, the column counted in bytes).
Expected<Value> parse(std::string_view text);

// A key written more than once in one object, which the value keeps only once.
struct RepeatedKey {
  std::string object;  // where the object lies: a JSON Pointer (RFC 6901), "" for the whole text
  std::string key;
};

// Like parse, and lists in `repeated` each later writing of a key in an object of the value, in
// text order. Repeats inside a member's value that a later writing of the member replaced are
// not listed: the value no longer holds them.
Expected<Value> parse(std::string_view text, std::vector<RepeatedKey>& repeated);

// Compact text: no white space between tokens, non-ASCII characters written as raw UTF-8.
std::string write_compact(const Value& value);

// One-line text with one blank after every colon and every comma, and no other white space.
std::string write_spaced(const Value& value);

// Appends `text` as a JSON string literal with quotes. Escapes the quotation mark, the
// backslash and the control characters below 0x20 (\b \t \n \f \r by letter, the others
// as \u00xx with lowercase hex); everything else, DEL and non-ASCII included, stays raw.
void append_string_literal(std::string& out, std::string_view text);

// Appends a double the way the writers write it: the shortest text that reads back to the
// same value, always recognisable as a double ("1.0", "1e20", "1.5e-7"); null when the
// value is not finite, since JSON has no form for it.
void append_double(std::string& out, double value);

// Looks up a key in an object. Returns nullptr when `value` is not an object or lacks the key.
const Value* find(const Value& value, std::string_view key);

}  // namespace orvanti::json
