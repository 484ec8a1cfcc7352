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

namespace detail {
class Reader;
}

// The keys that a text writes more than once in one object, which the value keeps only once: each
// later writing, in text order. Repeats inside a member's value that a later writing of the member
// replaced are not listed: the value no longer holds them. A listing links to its object instead of
// holding the object's path, and a path is spelled only when asked for, so a text full of repeats
// deep down under long keys costs time and memory in proportion to its own size.
class RepeatedKeys {
 public:
  std::size_t size() const { return listed_.size(); }
  bool empty() const { return listed_.empty(); }

  // The i-th repeated key (i < size()).
  const std::string& key(std::size_t i) const { return listed_[i].key; }

  // The JSON Pointer (RFC 6901) of the object that holds the i-th repeat: "" for the whole text.
  // Costs the length of the pointer.
  std::string object(std::size_t i) const;

  // Whether the object that holds the i-th repeat lies at `pointer`, without spelling its path.
  bool object_is(std::size_t i, std::string_view pointer) const;

 private:
  friend class detail::Reader;

  // One step from the top value down to an object that holds a repeat, or to one of its
  // ancestors: a member's key or an element's index. Step 0 is the top value itself.
  struct Step {
    std::size_t parent;
    std::string token;  // the key, or the index in decimal; not yet escaped
  };
  struct Listed {
    std::size_t object;  // a step
    std::string key;
  };

  std::vector<Step> steps_;
  std::vector<Listed> listed_;
};

// Like parse, and lists in `repeated` the keys the text repeats (earlier contents are dropped).
Expected<Value> parse(std::string_view text, RepeatedKeys& repeated);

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
