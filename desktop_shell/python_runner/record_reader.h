// Strict reading of the runner's JSON records: one object per text, each listed key at most once,
// unlisted keys ignored, and error texts that name the record and where the fault is. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"
#include "common/json/json_spans.h"

namespace orvanti::desktop::python_runner {

// Error positions and value names as every record reader words them.
using json::at_position;
using json::describe_value;

// One member of an object in the text being read, with where its key and value begin.
struct RecordMember {
  std::string key;
  std::size_t key_offset = 0;
  json::Value value;
  std::size_t value_offset = 0;
};

// The members of the object that a record is read from, in text order, repeats included.
struct RecordObject {
  std::vector<RecordMember> members;
  std::size_t end_offset = 0;  // the offset of the closing brace
};

// Reads a record's text: the whole text must be one JSON value, surrounded by nothing but blanks,
// tabs, carriage returns and line feeds, and that value must be an object. `record` names it in
// type errors ("struct RunnerConfig").
Expected<RecordObject> read_record_object(std::string_view text, std::string_view record);

// The members of a nested object value (a member's value), with offsets into the same text.
// REQUIRES: `member` came from a RecordObject of `text` and its value is an object.
RecordObject nested_object(std::string_view text, const RecordMember& member);

// Takes the members named in `fields` out of `object` in text order, refusing a repeat of one of
// them ("duplicate field `name`"). Each visit gets the member; it returns an error text or nothing.
class FieldReader {
 public:
  FieldReader(std::string_view text, const RecordObject& object) : text_(text), object_(object) {}

  // The error of a repeated listed key, checked over all of `fields` at once.
  Expected<std::monostate> check_unique(const std::vector<std::string_view>& fields) const;
  // The member named `field`, or null.
  const RecordMember* find(std::string_view field) const;
  // "missing field `field` at ..." (placed at the closing brace).
  std::string missing(std::string_view field) const;
  // A string member, or the type error.
  Expected<std::string> string_value(const RecordMember& member) const;

 private:
  std::string_view text_;
  const RecordObject& object_;
};

}  // namespace orvanti::desktop::python_runner
