// The shared JSON reader validates the text and keeps the later value of a repeated key, so the
// records' own rules (each listed key once, where a fault is) come from the spans of the validated
// text's members.
#include "desktop_shell/python_runner/record_reader.h"

#include <algorithm>

namespace orvanti::desktop::python_runner {
namespace {

// REQUIRES: text is valid JSON and text[pos] opens an object.
RecordObject scan_object(std::string_view text, std::size_t pos) {
  const json::SpanContainer container = json::scan_container(text, pos);
  RecordObject out;
  for (const json::SpanItem& item : container.items) {
    RecordMember member;
    member.key_offset = item.key->begin;
    member.key = json::value_at(text, *item.key).get<std::string>();
    member.value_offset = item.value.begin;
    member.value = json::value_at(text, item.value);
    out.members.push_back(std::move(member));
  }
  out.end_offset = container.close;
  return out;
}

}  // namespace

Expected<RecordObject> read_record_object(std::string_view text, std::string_view record) {
  auto whole = json::parse(text);
  if (!whole) return Unexpected{whole.error()};
  const std::size_t start = json::skip_white(text, 0);
  if (!whole->is_object()) {
    return Unexpected{"invalid type: " + describe_value(*whole) + ", expected " + std::string(record) +
                      at_position(text, start)};
  }
  return scan_object(text, start);
}

RecordObject nested_object(std::string_view text, const RecordMember& member) {
  return scan_object(text, member.value_offset);
}

Expected<std::monostate> FieldReader::check_unique(const std::vector<std::string_view>& fields) const {
  std::vector<bool> seen(fields.size(), false);
  for (const RecordMember& member : object_.members) {
    const auto found = std::find(fields.begin(), fields.end(), member.key);
    if (found == fields.end()) continue;
    const auto index = static_cast<std::size_t>(found - fields.begin());
    if (seen[index]) return Unexpected{"duplicate field `" + member.key + "`" + at_position(text_, member.key_offset)};
    seen[index] = true;
  }
  return std::monostate{};
}

const RecordMember* FieldReader::find(std::string_view field) const {
  for (const RecordMember& member : object_.members) {
    if (member.key == field) return &member;
  }
  return nullptr;
}

std::string FieldReader::missing(std::string_view field) const {
  return "missing field `" + std::string(field) + "`" + at_position(text_, object_.end_offset);
}

Expected<std::string> FieldReader::string_value(const RecordMember& member) const {
  if (!member.value.is_string()) {
    return Unexpected{"invalid type: " + describe_value(member.value) + ", expected a string" +
                      at_position(text_, member.value_offset)};
  }
  return member.value.get<std::string>();
}

}  // namespace orvanti::desktop::python_runner
