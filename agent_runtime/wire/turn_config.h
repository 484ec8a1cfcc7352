// The turn's settings, read once from the parsed `config_json` value. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.h"

namespace orvanti::agent {

struct TurnBudget {
  std::int64_t max_tokens = 0;
  std::int64_t max_steps = 0;
  std::int64_t max_tool_calls = 0;
  double cached_token_weight = 0.1;

  friend bool operator==(const TurnBudget&, const TurnBudget&) = default;
};

struct TurnConfig {
  std::optional<TurnBudget> budget;
  std::uint32_t max_rounds = 32;
  std::uint32_t max_tool_errors = 3;
  bool persist_tool_results = false;
  bool parallel_tools = true;
  bool tool_dedup = true;
  std::optional<std::uint64_t> tool_timeout_ms = 300000;
  std::optional<std::uint64_t> soft_timeout_ms;
  bool wrap_up_keeps_tools = false;
  std::uint32_t wrap_up_max_tool_rounds = 4;
  std::optional<std::uint64_t> wrap_up_tool_timeout_ms;
  std::optional<std::uint64_t> wrap_up_hard_cap_ms;
  std::optional<std::uint64_t> idle_stream_timeout_ms;
  std::optional<std::uint64_t> idle_stream_max_chars;
  std::optional<std::uint64_t> reasoning_without_progress_chars;
  std::uint64_t idle_reasoning_gap_ms = 300000;
  std::string steer_mode = "boundary";

  friend bool operator==(const TurnConfig&, const TurnConfig&) = default;
};

// Total: every value gives a config. A key that is missing takes its default; a key of the
// wrong JSON kind takes its fallback (usually the default, "absent" for the optional
// time-outs other than the tool time-out's missing case). Counts too large for 32 bits
// saturate at 4294967295 and budget limits above 2^63-1 saturate at 2^63-1, so a huge
// limit stays huge instead of wrapping to a limit that ends the turn at once.
TurnConfig parse_turn_config(const json::Value& value);

}  // namespace orvanti::agent
