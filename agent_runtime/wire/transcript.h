// The transcript records of a turn (messages, content parts, tool calls, tool results),
// their lenient readers and fixed-shape writers. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::agent {

struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ImagePart {
  std::string source;  // the image data as text, carried unchanged
  std::string media_type = "image/png";
  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

using ContentPart = std::variant<TextPart, ImagePart>;
using MessageContent = std::vector<ContentPart>;

struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments = json::Value::object();  // stored as it arrived, never re-encoded
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<json::Value> data;  // never holds null
  std::optional<std::string> message;
  bool terminal = false;
  bool needs_followup = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct ChatMessage {
  std::string role;
  MessageContent content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning;
  std::optional<json::Value> reasoning_details;  // never holds null
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A message made from a role and a text alone: one text part, nothing else.
ChatMessage make_text_message(std::string role, std::string text);

// Readers. Errors are short fixed texts ("message must be an object", ...).
Expected<ChatMessage> parse_message(const json::Value& value);
Expected<ContentPart> parse_content_part(const json::Value& value);
Expected<ToolCall> parse_tool_call(const json::Value& value);
Expected<ToolResult> parse_tool_result(const json::Value& value);

// List readers. REQUIRES: `array` is a JSON array. The first element that fails ends the
// read, and its text, unchanged, is the error of the whole list.
Expected<std::vector<ChatMessage>> parse_messages(const json::Value& array);
Expected<std::vector<ContentPart>> parse_content_parts(const json::Value& array);
Expected<std::vector<ToolCall>> parse_tool_calls(const json::Value& array);

// Writers: every key, in a fixed order, null for an absent optional value.
json::Value content_part_to_json(const ContentPart& part);
json::Value message_to_json(const ChatMessage& message);
json::Value messages_to_json(const std::vector<ChatMessage>& messages);
json::Value tool_call_to_json(const ToolCall& call);
json::Value tool_calls_to_json(const std::vector<ToolCall>& calls);
json::Value tool_result_to_json(const ToolResult& result);

// The text json::write_compact(messages_to_json(messages)) gives, byte for byte, written
// straight from the records: the whole transcript goes to the host several times a round,
// and building the value tree first costs most of the time.
std::string write_messages_compact(const std::vector<ChatMessage>& messages);
void append_messages_compact(std::string& out, const std::vector<ChatMessage>& messages);

// The text that stands for a result in the transcript: "success" always, then "error",
// "data" and "message" only when present (and, for the texts, not empty), written with a
// blank after each colon and comma.
std::string tool_result_payload_json(const ToolResult& result);

// The "tool" message that answers `call` with `result`.
ChatMessage tool_result_text(const ToolCall& call, const ToolResult& result);

}  // namespace orvanti::agent
