// The shared JSON reader validates the text and keeps the later value of a repeated key, so the
// records' own rules (each listed key once, where a fault is) come from a scan of the validated
// text: every member's key and value are found by their spans.
#include "desktop_shell/python_runner/record_reader.h"

#include <algorithm>
#include <cstdint>

namespace orvanti::desktop::python_runner {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white(text[pos])) ++pos;
  return pos;
}

// REQUIRES: text[pos] opens a string of valid JSON. Returns the offset past its closing quote.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

// REQUIRES: text[pos] starts a value of valid JSON. Returns the offset past it.
std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (text[pos] == '"') return skip_string(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = skip_string(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos;
      if (depth == 0) return pos;
    }
    return pos;
  }
  while (pos < text.size() && !is_white(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') {
    ++pos;
  }
  return pos;
}

json::Value value_at(std::string_view text, std::size_t begin, std::size_t end) {
  // The span lies inside text that already parsed, so it parses too.
  auto parsed = json::parse(text.substr(begin, end - begin));
  return parsed ? std::move(*parsed) : json::Value();
}

// REQUIRES: text is valid JSON and text[pos] opens an object.
RecordObject scan_object(std::string_view text, std::size_t pos) {
  RecordObject out;
  pos = skip_white(text, pos + 1);
  while (pos < text.size() && text[pos] != '}') {
    RecordMember member;
    const std::size_t key_end = skip_string(text, pos);
    member.key_offset = pos;
    member.key = value_at(text, pos, key_end).get<std::string>();
    pos = skip_white(text, skip_white(text, key_end) + 1);  // past ':'
    const std::size_t value_end = skip_value(text, pos);
    member.value_offset = pos;
    member.value = value_at(text, pos, value_end);
    out.members.push_back(std::move(member));
    pos = skip_white(text, value_end);
    if (pos < text.size() && text[pos] == ',') pos = skip_white(text, pos + 1);
  }
  out.end_offset = pos;
  return out;
}

}  // namespace

std::string at_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string describe_value(const json::Value& value) {
  std::string out;
  switch (value.type()) {
    case json::Value::value_t::string:
      out = "string ";
      json::append_string_literal(out, value.get_ref<const std::string&>());
      return out;
    case json::Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::Value::value_t::number_float:
      out = "floating point `";
      json::append_double(out, value.get<double>());
      return out + "`";
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::object:
      return "map";
    case json::Value::value_t::array:
      return "sequence";
    default:
      return "null";
  }
}

Expected<RecordObject> read_record_object(std::string_view text, std::string_view record) {
  auto whole = json::parse(text);
  if (!whole) return Unexpected{whole.error()};
  const std::size_t start = skip_white(text, 0);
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
