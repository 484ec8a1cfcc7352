// The pure pieces of the tool phase: duplicate-call keys and the duplicate result, the
// time-out result and the round's effective time-out, placeholder results, image
// attachments, result previews and the flags copied into result events. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent_runtime/wire/transcript.h"
#include "agent_runtime/wire/turn_config.h"
#include "common/json/json.h"

namespace orvanti::agent {

inline constexpr std::string_view kApprovalAbortPrefix = "__approval_abort__:";
inline constexpr std::string_view kBarrierPlaceholder = "[not executed: an earlier barrier stopped this tool call.]";
inline constexpr std::string_view kTerminalPlaceholder =
    "[not executed: an earlier tool ended the turn. Do not claim this call produced a result.]";
inline constexpr std::string_view kTooManyErrorsPlaceholder =
    "[not executed: the turn stopped after too many consecutive tool errors. Do not claim this call produced a "
    "result.]";
inline constexpr std::string_view kApprovalAbortPlaceholder =
    "[not executed: the turn was stopped by an approval abort. Do not claim this call produced a result.]";
inline constexpr std::string_view kCancelPlaceholder =
    "[not executed: the turn was cancelled before this call ran. Do not claim this call produced a result.]";
inline constexpr std::string_view kInterruptPlaceholder =
    "[not executed: the user sent a mid-turn message and this call was skipped so the model can respond to it. "
    "Do not claim this call produced a result.]";
inline constexpr std::string_view kParallelResultMissing = "parallel tool result missing";
inline constexpr std::string_view kImageMessageIntro =
    "Pixels from the files just read. The tool JSON is an ASCII preview; look at these images for the actual "
    "contents.";
inline constexpr std::size_t kPreviewChars = 300;
inline constexpr std::size_t kMaxRoundImages = 4;

// A copy of `value` whose objects list their keys in ascending byte order, at every depth.
json::Value canonical_json(const json::Value& value);
// The call's name, ":" and the compact canonical text of its arguments.
std::string tool_dedup_key(const ToolCall& call);
// The answer to a call that repeats an earlier call of the turn.
ToolResult duplicate_result(const ToolCall& call);

// A failed result carrying `error`, as executor failures and placeholders are recorded.
ToolResult failed_tool_result(std::string error);

// The result of a call cut by its time-out.
ToolResult timeout_result(const ToolCall& call, std::uint64_t timeout_ms);

// The time-out for every call of a round: the configured one, narrowed in wrap-up and by
// the hard cap counted from the turn's start (`elapsed_in_turn_ms`); nullopt means none.
std::optional<std::uint64_t> effective_tool_timeout(const TurnConfig& config, bool wrap_up_active,
                                                    std::uint64_t elapsed_in_turn_ms);

// Takes the "_image" attachment out of the result's data, leaving "pixels": "attached" in
// its place; answers (Base64 data, media type) when the attachment was usable.
std::optional<std::pair<std::string, std::string>> attach_tool_images(ToolResult& result);

// The result payload text cut to its first 300 characters, with "…" when it was longer.
std::string result_preview(const std::string& payload);

// Copies the data's "_sandbox" and "_approval" objects into an event payload.
void copy_tool_flags(json::Value& payload, const ToolResult& result);

}  // namespace orvanti::agent
