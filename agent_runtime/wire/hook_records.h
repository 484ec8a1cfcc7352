// What the five hooks are asked and what their replies are read into. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_runtime/wire/provider_records.h"
#include "agent_runtime/wire/transcript.h"
#include "common/expected.h"

namespace orvanti::agent {

struct BeforeCompletionRequest {
  std::string status;
  std::string reason;
  std::string content;
  std::uint32_t round_index = 0;
  std::uint32_t tool_calls_used = 0;
  std::uint32_t tool_successes = 0;
  bool had_tool_calls = false;
};

struct CompletionAccept {
  friend bool operator==(const CompletionAccept&, const CompletionAccept&) = default;
};
struct CompletionRetry {
  std::string message;
  std::string reason;
  friend bool operator==(const CompletionRetry&, const CompletionRetry&) = default;
};
struct CompletionNarrate {
  std::string message;
  std::string reason;
  friend bool operator==(const CompletionNarrate&, const CompletionNarrate&) = default;
};
using CompletionDecision = std::variant<CompletionAccept, CompletionRetry, CompletionNarrate>;

struct RequestErrorRetry {
  std::string reason;
  std::optional<std::vector<ChatMessage>> rewrite;
  std::uint64_t delay_ms = 0;
  friend bool operator==(const RequestErrorRetry&, const RequestErrorRetry&) = default;
};
struct RequestErrorGiveUp {
  std::string reason;
  friend bool operator==(const RequestErrorGiveUp&, const RequestErrorGiveUp&) = default;
};
using RequestErrorDecision = std::variant<RequestErrorRetry, RequestErrorGiveUp>;

// One note of a pre-step reply.
struct HookDecision {
  std::string action;
  std::string reason;
  std::optional<std::string> value;
  std::optional<double> probability;
  friend bool operator==(const HookDecision&, const HookDecision&) = default;
};

// A message the pre-step hook wants appended, with the reply's annotations copied onto it.
struct PreStepAppend {
  ChatMessage message;
  std::optional<std::string> append_action;
  std::optional<std::string> append_reason;
  friend bool operator==(const PreStepAppend&, const PreStepAppend&) = default;
};

struct PreStepReply {
  std::optional<std::int64_t> pre_tokens;
  std::optional<std::int64_t> post_tokens;
  std::vector<PreStepAppend> appends;
  std::string action = "append";
  std::vector<HookDecision> notes;
  std::optional<std::vector<ChatMessage>> rewrite;
  std::optional<std::string> reason;
  std::optional<std::string> append_reason;
  std::optional<std::string> append_action;
  std::optional<std::string> tool_choice;
  std::uint32_t appended_count = 0;
  std::optional<bool> tool_choice_honored;
  friend bool operator==(const PreStepReply&, const PreStepReply&) = default;
};

// The pre-step hook refused the round (it failed or rejected); the text says why.
struct PreStepRefusal {
  std::string text;
  friend bool operator==(const PreStepRefusal&, const PreStepRefusal&) = default;
};
using PreStepOutcome = std::variant<PreStepReply, PreStepRefusal>;

// Requests (compact JSON) and reply readers of the hooks. A reply that is not JSON reads as
// null, so every lookup finds nothing and the hook's default applies.
std::string pre_step_request(const std::vector<ChatMessage>& transcript);
PreStepOutcome read_pre_step_reply(std::string_view reply);
// One note; nullopt when "action" is not a string.
std::optional<HookDecision> parse_hook_decision(const json::Value& value);

std::string request_error_request(const ProviderError& error, const std::vector<ChatMessage>& transcript,
                                  std::uint32_t round_index);
RequestErrorDecision read_request_error_reply(std::string_view reply, const ProviderError& error);

std::string before_completion_request(const BeforeCompletionRequest& request);
CompletionDecision read_before_completion_reply(std::string_view reply);

std::string post_tool_result_request(const ToolResult& result, const ToolCall& call);
// The result to keep: the reply's "result" (or the whole reply when it has no such key)
// when that reads as a tool result, else `sent`; "madeProgress" true then marks its data.
ToolResult read_post_tool_result_reply(std::string_view reply, ToolResult sent);

// Reads the exec_tool reply: {"result": {...}} or a failure with "ok" false.
Expected<ToolResult> read_exec_tool_reply(std::string_view reply);

}  // namespace orvanti::agent
