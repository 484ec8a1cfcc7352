/*
 * Reads one streamed completion piece from a JSON object into a StreamChunk, field by field. It
 * also reads and writes the five token counts of a TokenUsage. parse_stream_chunk hands the tool
 * call field to the transcript's parse_tool_call and the usage field to parse_token_usage.
 * parse_stream_chunks applies it to each array element and stops at the first error.
 */
#include "agent_runtime/wire/stream_records.h"

#include <utility>

#include "agent_runtime/wire/json_fields.h"

namespace orvanti::agent {

StreamChunk::StreamChunk() = default;

// Missing keys, and values that signed_at does not accept, all become 0; the caller checks that
// `object` is an object.
TokenUsage parse_token_usage(const json::Value& object) {
  TokenUsage usage;
  usage.prompt_tokens = signed_at(object, "prompt_tokens").value_or(0);
  usage.completion_tokens = signed_at(object, "completion_tokens").value_or(0);
  usage.total_tokens = signed_at(object, "total_tokens").value_or(0);
  usage.cached_prompt_tokens = signed_at(object, "cached_prompt_tokens").value_or(0);
  usage.cache_creation_tokens = signed_at(object, "cache_creation_tokens").value_or(0);
  return usage;
}

json::Value usage_to_json(const TokenUsage& usage) {
  json::Value out = json::Value::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  out["cached_prompt_tokens"] = usage.cached_prompt_tokens;
  out["cache_creation_tokens"] = usage.cache_creation_tokens;
  return out;
}

Expected<StreamChunk> parse_stream_chunk(const json::Value& value) {
  if (!value.is_object()) return Unexpected{"chunk must be an object"};
  StreamChunk chunk;
  // Read first, so a bad tool call is the reported error even when the usage field is also bad; a
  // null value counts as absent.
  if (const json::Value* call = json::find(value, "tool_call_delta"); call != nullptr && !call->is_null()) {
    auto parsed = parse_tool_call(*call);
    if (!parsed) return Unexpected{parsed.error()};
    chunk.tool_call_delta = std::move(parsed).value();
  }
  chunk.content_delta = string_at(value, "content_delta");
  chunk.reasoning_delta = string_at(value, "reasoning_delta");
  // Skipping null keeps the optional from ever holding null; any other kind is stored unchanged.
  if (const json::Value* details = json::find(value, "reasoning_details"); details != nullptr && !details->is_null()) {
    chunk.reasoning_details = *details;
  }
  chunk.finish_reason = string_at(value, "finish_reason");
  if (const json::Value* usage = json::find(value, "usage"); usage != nullptr && !usage->is_null()) {
    // An empty object passes this check and yields five zeros.
    if (!usage->is_object()) return Unexpected{"usage must be an object"};
    chunk.usage = parse_token_usage(*usage);
  }
  return chunk;
}

Expected<std::vector<StreamChunk>> parse_stream_chunks(const json::Value& array) {
  std::vector<StreamChunk> out;
  out.reserve(array.size());
  for (const json::Value& element : array) {
    auto chunk = parse_stream_chunk(element);
    if (!chunk) return Unexpected{chunk.error()};
    out.push_back(std::move(chunk).value());
  }
  return out;
}

}  // namespace orvanti::agent
