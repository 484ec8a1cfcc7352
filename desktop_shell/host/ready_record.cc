// Reading and writing the readiness record. The shared JSON reader keeps the later value of a
// repeated key, so the record's own rules (each key once, where a fault is) come from a scan of
// the already validated text.
#include "desktop_shell/host/ready_record.h"

#include <optional>
#include <vector>

#include "common/json/json.h"

namespace orvanti::desktop::host {
namespace {

using json::Value;

struct Span {
  std::size_t begin;
  std::size_t end;
};

// One top-level member or element of the validated text; `key` is empty for array elements.
struct Item {
  std::optional<Span> key;
  Span value;
};

struct Container {
  bool is_object = false;
  std::vector<Item> items;
  std::size_t end = 0;  // just past the closing bracket
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white(text[pos])) ++pos;
  return pos;
}

// REQUIRES: text[pos] opens a string of valid JSON. Returns the index past its closing quote.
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

// REQUIRES: text[pos] starts a value of valid JSON. Returns the index past it.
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

// REQUIRES: text is valid JSON whose value is an object or an array.
Container scan(std::string_view text) {
  Container out;
  std::size_t pos = skip_white(text, 0);
  out.is_object = text[pos] == '{';
  const char close = out.is_object ? '}' : ']';
  pos = skip_white(text, pos + 1);
  while (pos < text.size() && text[pos] != close) {
    Item item;
    if (out.is_object) {
      const std::size_t key_end = skip_string(text, pos);
      item.key = Span{pos, key_end};
      pos = skip_white(text, key_end) + 1;  // past ':'
      pos = skip_white(text, pos);
    }
    item.value = Span{pos, skip_value(text, pos)};
    out.items.push_back(item);
    pos = skip_white(text, item.value.end);
    if (pos < text.size() && text[pos] == ',') pos = skip_white(text, pos + 1);
  }
  out.end = pos + 1;
  return out;
}

std::string at(std::string_view text, std::size_t offset) {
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

std::string describe(const Value& value) {
  std::string out;
  switch (value.type()) {
    case Value::value_t::string:
      out = "string ";
      json::append_string_literal(out, value.get_ref<const std::string&>());
      return out;
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      out = "floating point `";
      json::append_double(out, value.get<double>());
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

Value value_at(std::string_view text, Span span) {
  // The span lies inside text that already parsed, so it parses too.
  auto parsed = json::parse(text.substr(span.begin, span.end - span.begin));
  return parsed ? std::move(*parsed) : Value();
}

Expected<std::string> read_host(std::string_view text, Span span) {
  const Value value = value_at(text, span);
  if (!value.is_string()) return Unexpected{"invalid type: " + describe(value) + ", expected a string" + at(text, span.begin)};
  return value.get<std::string>();
}

Expected<std::uint16_t> read_port(std::string_view text, Span span) {
  const Value value = value_at(text, span);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 65535) return static_cast<std::uint16_t>(number);
    return Unexpected{"invalid value: " + describe(value) + ", expected u16" + at(text, span.begin)};
  }
  if (value.is_number_integer()) {
    return Unexpected{"invalid value: " + describe(value) + ", expected u16" + at(text, span.begin)};
  }
  return Unexpected{"invalid type: " + describe(value) + ", expected u16" + at(text, span.begin)};
}

}  // namespace

Expected<ReadyRecord> parse_ready_record(std::string_view text) {
  auto whole = json::parse(text);
  if (!whole) return Unexpected{whole.error()};
  const std::size_t start = skip_white(text, 0);
  if (!whole->is_object() && !whole->is_array()) {
    return Unexpected{"invalid type: " + describe(*whole) + ", expected struct ReadyRecord" + at(text, start)};
  }
  const Container container = scan(text);
  ReadyRecord record;

  if (!container.is_object) {
    if (container.items.size() != 2) {
      return Unexpected{"invalid length " + std::to_string(container.items.size()) +
                        ", expected struct ReadyRecord with 2 elements" + at(text, container.end - 1)};
    }
    auto host = read_host(text, container.items[0].value);
    if (!host) return Unexpected{host.error()};
    auto port = read_port(text, container.items[1].value);
    if (!port) return Unexpected{port.error()};
    record.host = std::move(*host);
    record.port = *port;
    return record;
  }

  bool have_host = false;
  bool have_port = false;
  for (const Item& item : container.items) {
    const Value key = value_at(text, *item.key);
    const std::string& name = key.get_ref<const std::string&>();
    if (name == "host") {
      if (have_host) return Unexpected{"duplicate field `host`" + at(text, item.key->begin)};
      auto host = read_host(text, item.value);
      if (!host) return Unexpected{host.error()};
      record.host = std::move(*host);
      have_host = true;
    } else if (name == "port") {
      if (have_port) return Unexpected{"duplicate field `port`" + at(text, item.key->begin)};
      auto port = read_port(text, item.value);
      if (!port) return Unexpected{port.error()};
      record.port = *port;
      have_port = true;
    }
  }
  if (!have_host) return Unexpected{"missing field `host`" + at(text, container.end - 1)};
  if (!have_port) return Unexpected{"missing field `port`" + at(text, container.end - 1)};
  return record;
}

std::string ready_record_json(const ReadyRecord& record) {
  std::string out = "{\"host\":";
  json::append_string_literal(out, record.host);
  out += ",\"port\":" + std::to_string(record.port) + "}";
  return out;
}

}  // namespace orvanti::desktop::host
