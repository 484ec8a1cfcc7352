// One streamed piece of a completion (StreamChunk) and the token counts a response may
// report (TokenUsage), with their readers and the usage writer. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/wire/transcript.h"
#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::agent {

struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_prompt_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Every field optional; a chunk may carry any combination, none included.
struct StreamChunk {
  // Provided out of line: value-initialising a chunk, as every frame read does, then builds
  // its members one by one instead of first zeroing all of its bytes.
  StreamChunk();

  std::optional<ToolCall> tool_call_delta;  // one whole call, never a fragment
  std::optional<std::string> content_delta;
  std::optional<std::string> reasoning_delta;
  std::optional<json::Value> reasoning_details;  // never holds null
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;
  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// Each count is a JSON integer within the signed 64-bit range; anything else reads as 0.
TokenUsage parse_token_usage(const json::Value& object);
// All five keys, always, as integers.
json::Value usage_to_json(const TokenUsage& usage);

Expected<StreamChunk> parse_stream_chunk(const json::Value& value);
// REQUIRES: `array` is a JSON array. The first failing element's text is the error.
Expected<std::vector<StreamChunk>> parse_stream_chunks(const json::Value& array);

}  // namespace orvanti::agent
