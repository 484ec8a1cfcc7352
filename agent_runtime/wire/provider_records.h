// A classified provider failure and how one is read out of a callable's reply. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_runtime/wire/stream_records.h"
#include "agent_runtime/wire/transcript.h"
#include "common/json/json.h"

namespace orvanti::agent {

enum class ProviderErrorKind { transport, rate_limit, context_overflow, auth, invalid_request, server, unknown };

// The word that stands for a kind in JSON ("rate_limit", ...).
std::string_view provider_error_kind_word(ProviderErrorKind kind);

struct ProviderError {
  std::string message;
  ProviderErrorKind kind = ProviderErrorKind::unknown;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> proxy;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// A failure the module composes itself: kind unknown, nothing but the message.
ProviderError composed_provider_error(std::string message);

// Reads "error_kind" (else "kind"), "error", "status_code", "provider", "retry_after_ms" and
// "proxy" from a reply; `default_message` stands in for a missing or non-string "error".
ProviderError classify_provider_error(const json::Value& reply, std::string_view default_message);

// The "error" object of the request-error hook's request.
json::Value provider_error_to_json(const ProviderError& error);

// The compact stream_llm request: "messages", "tools_enabled", "tool_choice".
std::string completion_request_json(const std::vector<ChatMessage>& transcript, bool tools_enabled,
                                    const std::optional<std::string>& tool_choice);

// Reads the stream_llm reply: the stream id, or the failure (composed texts start with
// `provider_name` and a colon).
std::variant<std::string, ProviderError> read_start_reply(std::string_view provider_name, std::string_view reply);

// The end of a stream, reported by a "done" frame.
struct StreamEnd {
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
using StreamFrameReading = std::variant<StreamEnd, StreamChunk, ProviderError>;

// Reads one next_stream_chunk reply. A ProviderError finishes the stream. A frame whose
// "ok" is the JSON boolean false is an error frame too: that is how a callable that raised
// answers, and its text is the most useful message the stream can report.
StreamFrameReading read_stream_frame(std::string_view provider_name, std::string_view reply);

// The common frame read without building a JSON tree: {"kind": "chunk", "chunk": {...}}
// whose chunk holds only "content_delta", "reasoning_delta" and "finish_reason" (strings or
// null), each key once, in any JSON layout. Anything else is nullopt, for the full reader,
// which gives the same chunk for every frame this one accepts.
std::optional<StreamChunk> scan_plain_chunk_frame(std::string_view reply);

// How an unknown frame kind is named in the error text: None, or Some("kind") with
// backslash, double quote and control characters escaped.
std::string frame_kind_debug_form(const std::optional<std::string>& kind);

}  // namespace orvanti::agent
