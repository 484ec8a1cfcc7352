// The engine's per-turn state: turn-wide fields that live from the turn start to its end,
// and the round-local fields that every round starts afresh. Owned by the running turn
// loop; turn thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_runtime/engine/budget.h"
#include "agent_runtime/engine/clock.h"
#include "agent_runtime/wire/host_records.h"
#include "agent_runtime/wire/provider_records.h"
#include "agent_runtime/wire/transcript.h"
#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::agent {

// One idle cut of a stream: what triggered it and how much text it had seen.
struct IdleCut {
  std::string trigger;
  std::uint64_t chars = 0;
  std::uint64_t stale_chars = 0;
  friend bool operator==(const IdleCut&, const IdleCut&) = default;
};

// One tool call's outcome, produced by the tool phase and consumed by the results walk.
struct ToolOutcome {
  Expected<ToolResult> result = Unexpected{""};
  // Whole milliseconds from the call's start to its result; unset for an error text.
  std::optional<std::uint64_t> elapsed_ms;
  bool executed = false;  // ran in a parallel batch (a duplicate answered there included)
};

// An image taken out of a tool result, attached to the round's image message.
struct ToolImage {
  std::string label;
  std::string data;
  std::string media_type;
};

enum class StreamDeadlineKind { none, soft, wrap_up };

// A final answer's verdict before and after the before-completion hook.
struct CompletionVerdict {
  std::string status;
  std::string reason;
  double confidence = 0.0;
};

// A narration held back until the round's remaining calls are settled.
struct PendingNarration {
  std::string message;
  std::string reason;
};

// Everything a round (or a redo of a round) sets up and discards when it ends.
struct RoundLocalState {
  MonoTime round_started_at{};
  std::uint32_t request_attempt = 0;
  MonoTime request_started_at{};
  std::vector<json::Value> request_tools;
  std::optional<std::string> request_tool_choice;

  std::string assistant_text;
  std::string reasoning_text;
  std::vector<json::Value> pending_reasoning_details;
  std::vector<ToolCall> pending_tool_calls;

  std::unique_ptr<ProviderStream> provider_stream;
  std::optional<ProviderError> stream_error;

  bool budget_stopped = false;
  bool cancel_requested = false;
  bool stop_after_round = false;

  // Stream deadlines and idle bookkeeping of the current request.
  bool soft_cut = false;
  bool wrap_cut = false;
  std::optional<IdleCut> idle_cut;
  StreamDeadlineKind stream_deadline_kind = StreamDeadlineKind::none;
  std::uint64_t stream_deadline_ms = 0;
  std::uint64_t stream_remaining_ms = 0;
  std::uint64_t control_tick_ms = 0;
  MonoTime last_chunk_at{};
  std::uint64_t active_stream_ms = 0;
  std::uint64_t stream_chars = 0;
  bool tool_call_seen = false;
  bool idle_cut_detected = false;

  bool tools_dropped = false;

  std::optional<CompletionVerdict> completion_verdict;
  std::optional<PendingNarration> pending_narration;

  // Tool phase.
  std::vector<bool> duplicate_flags;
  std::optional<std::uint64_t> round_tool_timeout;
  bool parallel_tool_phase = false;
  std::vector<ToolOutcome> tool_outcomes;
  std::size_t next_call_index = 0;
  bool batch_barrier = false;
  MonoTime call_started_at{};
  std::vector<ToolImage> round_images;

  // Cancel and interrupt seen after a parallel batch, kept until the results walk acts.
  ControlPollResult batch_control;

  // Tool-results walk.
  bool approval_abort_seen = false;
  ControlPollResult control;
  bool stop_turn = false;
};

struct TurnLoopState {
  std::vector<ChatMessage> transcript;

  std::int64_t last_prompt_tokens = 0;
  std::uint64_t last_prompt_transcript_len = 0;
  std::int64_t last_cached_prompt_tokens = 0;
  std::int64_t last_cache_creation_tokens = 0;
  std::int64_t accumulated_prompt_tokens = 0;
  std::int64_t accumulated_completion_tokens = 0;
  std::uint64_t reasoning_since_progress = 0;
  std::uint32_t consecutive_tool_errors = 0;
  std::uint32_t tool_successes = 0;
  std::uint32_t tool_calls_used = 0;

  BudgetUsage budget_usage;
  std::set<std::string> dedup_map;
  std::optional<std::pair<std::string, std::string>> forced_verdict;  // (status, reason)
  MonoTime turn_started_at{};
  std::uint32_t round = 0;
  std::uint32_t completion_redo_count = 0;
  std::uint32_t wrap_up_tool_rounds = 0;
  std::uint32_t idle_cut_count = 0;
  bool wrap_up_active = false;

  RoundLocalState local;

  // The eleven counters reported to the host beside the round index.
  LoopSnapshot snapshot() const {
    LoopSnapshot s;
    s.tool_calls_used = tool_calls_used;
    s.tool_successes = tool_successes;
    s.consecutive_tool_errors = consecutive_tool_errors;
    s.last_prompt_tokens = last_prompt_tokens;
    s.last_cached_prompt_tokens = last_cached_prompt_tokens;
    s.last_cache_creation_tokens = last_cache_creation_tokens;
    s.accumulated_prompt_tokens = accumulated_prompt_tokens;
    s.accumulated_completion_tokens = accumulated_completion_tokens;
    s.last_prompt_transcript_len = last_prompt_transcript_len;
    s.reasoning_since_progress = reasoning_since_progress;
    return s;
  }
};

}  // namespace orvanti::agent
