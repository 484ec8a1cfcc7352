// Reading and writing the readiness record. The shared JSON reader keeps the later value of a
// repeated key, so the record's own rules (each key once, where a fault is) come from the spans of
// the already validated text.
#include "desktop_shell/host/ready_record.h"


#include "common/json/json.h"
#include "common/json/json_spans.h"

namespace orvanti::desktop::host {
namespace {

using json::at_position;
using json::describe_value;
using json::Span;
using json::Value;
using json::value_at;

Expected<std::string> read_host(std::string_view text, Span span) {
  const Value value = value_at(text, span);
  if (!value.is_string()) {
    return Unexpected{"invalid type: " + describe_value(value) + ", expected a string" + at_position(text, span.begin)};
  }
  return value.get<std::string>();
}

// The wording depends on the kind of value. Any integer out of range is an "invalid value": 70000
// passes is_number_unsigned but exceeds 65535, and -1 reaches the signed check. Anything else,
// such as 80.0 or "80", is an "invalid type".
Expected<std::uint16_t> read_port(std::string_view text, Span span) {
  const Value value = value_at(text, span);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 65535) return static_cast<std::uint16_t>(number);
    return Unexpected{"invalid value: " + describe_value(value) + ", expected u16" + at_position(text, span.begin)};
  }
  if (value.is_number_integer()) {
    return Unexpected{"invalid value: " + describe_value(value) + ", expected u16" + at_position(text, span.begin)};
  }
  return Unexpected{"invalid type: " + describe_value(value) + ", expected u16" + at_position(text, span.begin)};
}

}  // namespace

Expected<ReadyRecord> parse_ready_record(std::string_view text) {
  auto whole = json::parse(text);
  // The full parse runs first, so syntax errors and trailing text are reported before any span is
  // scanned, and the span scanning below can rely on well-formed text.
  if (!whole) return Unexpected{whole.error()};
  // The first non-white character is where a wrong whole value is reported; for "5" that is column
  // 1.
  const std::size_t start = json::skip_white(text, 0);
  if (!whole->is_object() && !whole->is_array()) {
    return Unexpected{"invalid type: " + describe_value(*whole) + ", expected struct ReadyRecord" + at_position(text, start)};
  }
  const json::SpanContainer container = json::scan_container(text, start);
  ReadyRecord record;

  // The array form is read by position: item 0 must be the host and item 1 the port, so [1,"h"]
  // fails on the host.
  if (!container.is_object) {
    if (container.items.size() != 2) {
      return Unexpected{"invalid length " + std::to_string(container.items.size()) +
                        ", expected struct ReadyRecord with 2 elements" + at_position(text, container.close)};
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
  for (const json::SpanItem& item : container.items) {
    const Value key = value_at(text, *item.key);
    const std::string& name = key.get_ref<const std::string&>();
    if (name == "host") {
      if (have_host) return Unexpected{"duplicate field `host`" + at_position(text, item.key->begin)};
      auto host = read_host(text, item.value);
      if (!host) return Unexpected{host.error()};
      record.host = std::move(*host);
      have_host = true;
    } else if (name == "port") {
      if (have_port) return Unexpected{"duplicate field `port`" + at_position(text, item.key->begin)};
      auto port = read_port(text, item.value);
      if (!port) return Unexpected{port.error()};
      record.port = *port;
      have_port = true;
    }
  }
  // Missing fields are reported at the object's closing brace; {"port":80} gives column 11.
  if (!have_host) return Unexpected{"missing field `host`" + at_position(text, container.close)};
  if (!have_port) return Unexpected{"missing field `port`" + at_position(text, container.close)};
  return record;
}

std::string ready_record_json(const ReadyRecord& record) {
  std::string out = "{\"host\":";
  json::append_string_literal(out, record.host);
  out += ",\"port\":" + std::to_string(record.port) + "}";
  return out;
}

}  // namespace orvanti::desktop::host
