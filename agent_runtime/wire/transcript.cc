/*
 * Converts transcript records (messages, content parts, tool calls, tool results) between JSON
 * values and C++ structs. Readers accept loose input and turn wrong-kind optional fields into
 * absent or default values. They fail only on a non-object record or a missing required string,
 * their own or a nested element's. Writers emit every key in a fixed order, and
 * append_message_compact writes the same text straight into a string, so the two must change
 * together.
 */
#include "agent_runtime/wire/transcript.h"

#include <utility>

#include "agent_runtime/wire/json_fields.h"

namespace orvanti::agent {
namespace {

// Reads each element with `read` in order and returns at the first failure with that element's
// error text unchanged, never a partial list; `array` must be a JSON array, since size() and
// iteration run without a kind check.
template <class T, class Read>
Expected<std::vector<T>> parse_list(const json::Value& array, Read read) {
  std::vector<T> out;
  out.reserve(array.size());
  for (const json::Value& element : array) {
    auto item = read(element);
    if (!item) return Unexpected{item.error()};
    out.push_back(std::move(item).value());
  }
  return out;
}

}  // namespace

ChatMessage make_text_message(std::string role, std::string text) {
  ChatMessage message;
  message.role = std::move(role);
  message.content.push_back(TextPart{std::move(text)});
  return message;
}

// Only a `type` that is exactly the string "image" selects an image; a missing, differently cased
// or other type yields a text part. Missing or non-string texts become empty, and media_type falls
// back to image/png only when absent or not a string, so an empty one is kept.
Expected<ContentPart> parse_content_part(const json::Value& value) {
  if (!value.is_object()) return Unexpected{"content part must be an object"};
  const json::Value* type = json::find(value, "type");
  if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "image") {
    ImagePart image;
    image.source = string_at(value, "source").value_or("");
    image.media_type = string_at(value, "media_type").value_or("image/png");
    return ContentPart{std::move(image)};
  }
  return ContentPart{TextPart{string_at(value, "text").value_or("")}};
}

// An absent or non-string id becomes empty, while the name must be a string, though an empty one
// is accepted.
Expected<ToolCall> parse_tool_call(const json::Value& value) {
  if (!value.is_object()) return Unexpected{"tool call must be an object"};
  ToolCall call;
  call.id = string_at(value, "id").value_or("");
  auto name = string_at(value, "name");
  if (!name) return Unexpected{"tool call name required"};
  call.name = std::move(*name);
  // Any JSON kind is stored as it came, null and undecoded strings included; without the key the
  // default empty object stays.
  if (const json::Value* arguments = json::find(value, "arguments")) call.arguments = *arguments;
  return call;
}

Expected<ToolResult> parse_tool_result(const json::Value& value) {
  if (!value.is_object()) return Unexpected{"tool result must be an object"};
  ToolResult result;
  // flag_at reads only real booleans; strings such as "true" and numbers read false.
  result.success = flag_at(value, "success");
  result.error = string_at(value, "error");
  // A null data reads as absent, keeping the optional free of null.
  result.data = value_at(value, "data");
  result.message = string_at(value, "message");
  result.terminal = flag_at(value, "terminal");
  // The camelCase key wins whenever it is present, even with a value that is no boolean.
  result.needs_followup = json::find(value, "needsFollowup") != nullptr ? flag_at(value, "needsFollowup")
                                                                         : flag_at(value, "needs_followup");
  return result;
}

Expected<ChatMessage> parse_message(const json::Value& value) {
  // Checks run in this order, so a role error is reported before any content error, and a content
  // part error before any tool call error.
  if (!value.is_object()) return Unexpected{"message must be an object"};
  ChatMessage message;
  auto role = string_at(value, "role");
  if (!role) return Unexpected{"message.role required"};
  message.role = std::move(*role);
  if (const json::Value* content = json::find(value, "content")) {
    // A string becomes one text part and an array is read part by part; any other kind, null
    // included, leaves the content empty.
    if (content->is_string()) {
      message.content.push_back(TextPart{content->get<std::string>()});
    } else if (content->is_array()) {
      auto parts = parse_content_parts(*content);
      if (!parts) return Unexpected{parts.error()};
      message.content = std::move(parts).value();
    }
  }
  // A tool_calls value that is not an array is ignored rather than rejected.
  if (const json::Value* calls = json::find(value, "tool_calls"); calls != nullptr && calls->is_array()) {
    auto parsed = parse_tool_calls(*calls);
    if (!parsed) return Unexpected{parsed.error()};
    message.tool_calls = std::move(parsed).value();
  }
  message.name = string_at(value, "name");
  message.tool_call_id = string_at(value, "tool_call_id");
  message.reasoning = string_at(value, "reasoning");
  message.reasoning_details = value_at(value, "reasoning_details");
  return message;
}

Expected<std::vector<ChatMessage>> parse_messages(const json::Value& array) {
  return parse_list<ChatMessage>(array, parse_message);
}
Expected<std::vector<ContentPart>> parse_content_parts(const json::Value& array) {
  return parse_list<ContentPart>(array, parse_content_part);
}
Expected<std::vector<ToolCall>> parse_tool_calls(const json::Value& array) {
  return parse_list<ToolCall>(array, parse_tool_call);
}

json::Value content_part_to_json(const ContentPart& part) {
  json::Value out = json::Value::object();
  // ContentPart has just two alternatives, so the else branch is always an image.
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else {
    const auto& image = std::get<ImagePart>(part);
    out["type"] = "image";
    out["source"] = image.source;
    out["media_type"] = image.media_type;
  }
  return out;
}

// Absent optionals are written as null and empty lists as [], so the key set never varies;
// append_message_compact repeats this key order and must keep it.
json::Value message_to_json(const ChatMessage& message) {
  json::Value out = json::Value::object();
  out["role"] = message.role;
  json::Value content = json::Value::array();
  for (const ContentPart& part : message.content) content.push_back(content_part_to_json(part));
  out["content"] = std::move(content);
  out["name"] = string_or_null(message.name);
  out["tool_call_id"] = string_or_null(message.tool_call_id);
  out["tool_calls"] = tool_calls_to_json(message.tool_calls);
  out["reasoning"] = string_or_null(message.reasoning);
  out["reasoning_details"] = message.reasoning_details ? *message.reasoning_details : json::Value(nullptr);
  return out;
}

json::Value messages_to_json(const std::vector<ChatMessage>& messages) {
  json::Value out = json::Value::array();
  for (const ChatMessage& message : messages) out.push_back(message_to_json(message));
  return out;
}

namespace {

// The compact counterpart of the value writer's null for an absent text.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string_literal(out, *text);
  } else {
    out += "null";
  }
}

// Emits the same keys, order and separators as message_to_json under write_compact; the transcript
// test compares the two byte for byte, so a change here must be made there too.
void append_message_compact(std::string& out, const ChatMessage& message) {
  out += "{\"role\":";
  json::append_string_literal(out, message.role);
  out += ",\"content\":[";
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (i > 0) out += ',';
    if (const auto* text = std::get_if<TextPart>(&message.content[i])) {
      out += "{\"type\":\"text\",\"text\":";
      json::append_string_literal(out, text->text);
    } else {
      const auto& image = std::get<ImagePart>(message.content[i]);
      out += "{\"type\":\"image\",\"source\":";
      json::append_string_literal(out, image.source);
      out += ",\"media_type\":";
      json::append_string_literal(out, image.media_type);
    }
    out += '}';
  }
  out += "],\"name\":";
  append_optional_text(out, message.name);
  out += ",\"tool_call_id\":";
  append_optional_text(out, message.tool_call_id);
  out += ",\"tool_calls\":[";
  for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
    const ToolCall& call = message.tool_calls[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_string_literal(out, call.id);
    out += ",\"name\":";
    json::append_string_literal(out, call.name);
    out += ",\"arguments\":";
    // Arguments go through write_compact, so any JSON kind is written exactly as the value writer
    // would write it.
    out += json::write_compact(call.arguments);
    out += '}';
  }
  out += "],\"reasoning\":";
  append_optional_text(out, message.reasoning);
  out += ",\"reasoning_details\":";
  out += message.reasoning_details ? json::write_compact(*message.reasoning_details) : std::string("null");
  out += '}';
}

}  // namespace

// Appends to whatever `out` already holds rather than clearing it, so callers can build a larger
// text around the transcript.
void append_messages_compact(std::string& out, const std::vector<ChatMessage>& messages) {
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    append_message_compact(out, messages[i]);
  }
  out += ']';
}

std::string write_messages_compact(const std::vector<ChatMessage>& messages) {
  std::string out;
  append_messages_compact(out, messages);
  return out;
}

json::Value tool_call_to_json(const ToolCall& call) {
  json::Value out = json::Value::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  return out;
}

json::Value tool_calls_to_json(const std::vector<ToolCall>& calls) {
  json::Value out = json::Value::array();
  for (const ToolCall& call : calls) out.push_back(tool_call_to_json(call));
  return out;
}

json::Value tool_result_to_json(const ToolResult& result) {
  json::Value out = json::Value::object();
  // needs_followup is written under the camelCase key, which parse_tool_result prefers, so a
  // written result reads back equal.
  out["success"] = result.success;
  out["error"] = string_or_null(result.error);
  out["data"] = result.data ? *result.data : json::Value(nullptr);
  out["message"] = string_or_null(result.message);
  out["terminal"] = result.terminal;
  out["needsFollowup"] = result.needs_followup;
  return out;
}

std::string tool_result_payload_json(const ToolResult& result) {
  json::Value payload = json::Value::object();
  payload["success"] = result.success;
  // Empty error and message texts are left out like absent ones, while data is written whenever
  // present, even as false; terminal and needs_followup never appear.
  if (result.error && !result.error->empty()) payload["error"] = *result.error;
  if (result.data) payload["data"] = *result.data;
  if (result.message && !result.message->empty()) payload["message"] = *result.message;
  return json::write_spaced(payload);
}

ChatMessage tool_result_text(const ToolCall& call, const ToolResult& result) {
  // The call's name and id are copied even when empty, so a call without an id gives tool_call_id
  // "" rather than null.
  ChatMessage message = make_text_message("tool", tool_result_payload_json(result));
  message.name = call.name;
  message.tool_call_id = call.id;
  return message;
}

}  // namespace orvanti::agent
