// The span scanner trusts its input: the text has parsed, so every string closes and every
// bracket matches, and the scan needs no error paths of its own.
#include "common/json/json_spans.h"

#include <cstdint>

namespace orvanti::json {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// REQUIRES: text[pos] opens a string. Returns the offset past its closing quote.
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

// REQUIRES: text[pos] starts a value. Returns the offset past it.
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

}  // namespace

std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white(text[pos])) ++pos;
  return pos;
}

SpanContainer scan_container(std::string_view text, std::size_t pos) {
  SpanContainer out;
  out.is_object = text[pos] == '{';
  const char close = out.is_object ? '}' : ']';
  pos = skip_white(text, pos + 1);
  while (pos < text.size() && text[pos] != close) {
    SpanItem item;
    if (out.is_object) {
      const std::size_t key_end = skip_string(text, pos);
      item.key = Span{pos, key_end};
      pos = skip_white(text, skip_white(text, key_end) + 1);  // past ':'
    }
    item.value = Span{pos, skip_value(text, pos)};
    out.items.push_back(item);
    pos = skip_white(text, item.value.end);
    if (pos < text.size() && text[pos] == ',') pos = skip_white(text, pos + 1);
  }
  out.close = pos;
  return out;
}

Value value_at(std::string_view text, Span span) {
  // The span lies inside text that already parsed, so it parses too.
  auto parsed = parse(text.substr(span.begin, span.end - span.begin));
  return parsed ? std::move(*parsed) : Value();
}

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

std::string describe_value(const Value& value) {
  std::string out;
  switch (value.type()) {
    case Value::value_t::string:
      out = "string ";
      append_string_literal(out, value.get_ref<const std::string&>());
      return out;
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      out = "floating point `";
      append_double(out, value.get<double>());
      return out + "`";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
      return "sequence";
    default:
      return "null";
  }
}

}  // namespace orvanti::json
