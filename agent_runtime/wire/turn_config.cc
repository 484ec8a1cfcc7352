/*
 * Reads a turn's settings out of a parsed JSON value into a TurnConfig whose members start at
 * their defaults, and never fails. Each small reader accepts one JSON kind and otherwise returns
 * the fallback it is given. count_at clamps to 32 bits, optional_ms_at tells a missing key from a
 * wrong-kind one, and limit_at clamps signed 64-bit budget limits. parse_turn_config fills the
 * nested budget only when "budget" is an object, then calls one reader per key with that key's
 * default.
 */
#include "agent_runtime/wire/turn_config.h"

#include <algorithm>
#include <limits>

namespace orvanti::agent {
namespace {

// A non-negative integer under `key`; nullopt when missing (`*present` false) or of
// another kind (`*present` true).
std::optional<std::uint64_t> unsigned_at(const json::Value& object, const char* key, bool* present) {
  const json::Value* v = json::find(object, key);
  *present = v != nullptr;
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::uint32_t count_at(const json::Value& object, const char* key, std::uint32_t fallback) {
  bool present = false;
  const auto v = unsigned_at(object, key, &present);
  if (!v) return fallback;
  // Clamps instead of casting, so 4294967296 becomes 4294967295 rather than wrapping to 0;
  // negatives, fractions and strings return the fallback.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

// Missing -> `when_missing`; any value but a non-negative integer -> absent.
std::optional<std::uint64_t> optional_ms_at(const json::Value& object, const char* key,
                                            std::optional<std::uint64_t> when_missing) {
  bool present = false;
  const auto v = unsigned_at(object, key, &present);
  // Only a missing key takes when_missing. A present null, negative or fractional value yields
  // nullopt, which turns the limit off: tool_timeout_ms null gives absent, while a missing key
  // gives 300000.
  if (!present) return when_missing;
  return v;
}

bool bool_at(const json::Value& object, const char* key, bool fallback) {
  const json::Value* v = json::find(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::int64_t limit_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return 0;
  // Signed integers that are not held as unsigned, such as -5, are returned as given; unsigned
  // ones go to the clamp below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // 9223372036854775808 would cast to a negative limit, so it is clamped to 9223372036854775807
    // first.
    return static_cast<std::int64_t>(std::min(v->get<std::uint64_t>(), kMax));
  }
  // Floats such as 5.0, strings and other kinds read as 0, the same as a missing key.
  return 0;
}

TurnBudget parse_budget(const json::Value& object) {
  TurnBudget budget;
  budget.max_tokens = limit_at(object, "max_tokens");
  budget.max_steps = limit_at(object, "max_steps");
  budget.max_tool_calls = limit_at(object, "max_tool_calls");
  // Any number, integers included, is read as a double, so 1 gives 1.0; any other kind leaves the
  // struct's 0.1.
  if (const json::Value* w = json::find(object, "cached_token_weight"); w != nullptr && w->is_number()) {
    budget.cached_token_weight = w->get<double>();
  }
  return budget;
}

}  // namespace

TurnConfig parse_turn_config(const json::Value& value) {
  TurnConfig config;
  // Null, an array, a number or a string gives the all-default config.
  if (!value.is_object()) return config;
  if (const json::Value* b = json::find(value, "budget"); b != nullptr && b->is_object()) {
    config.budget = parse_budget(*b);
  }
  config.max_rounds = count_at(value, "max_rounds", 32);
  config.max_tool_errors = count_at(value, "max_tool_errors", 3);
  config.persist_tool_results = bool_at(value, "persist_tool_results", false);
  config.parallel_tools = bool_at(value, "parallel_tools", true);
  config.tool_dedup = bool_at(value, "tool_dedup", true);
  config.tool_timeout_ms = optional_ms_at(value, "tool_timeout_ms", 300000);
  config.soft_timeout_ms = optional_ms_at(value, "soft_timeout_ms", std::nullopt);
  config.wrap_up_keeps_tools = bool_at(value, "wrap_up_keeps_tools", false);
  config.wrap_up_max_tool_rounds = count_at(value, "wrap_up_max_tool_rounds", 4);
  config.wrap_up_tool_timeout_ms = optional_ms_at(value, "wrap_up_tool_timeout_ms", std::nullopt);
  config.wrap_up_hard_cap_ms = optional_ms_at(value, "wrap_up_hard_cap_ms", std::nullopt);
  config.idle_stream_timeout_ms = optional_ms_at(value, "idle_stream_timeout_ms", std::nullopt);
  config.idle_stream_max_chars = optional_ms_at(value, "idle_stream_max_chars", std::nullopt);
  config.reasoning_without_progress_chars =
      optional_ms_at(value, "reasoning_without_progress_chars", std::nullopt);
  bool present = false;
  // Unlike the optional fields, any value that is not a non-negative integer, null included, falls
  // back to 300000 here.
  config.idle_reasoning_gap_ms = unsigned_at(value, "idle_reasoning_gap_ms", &present).value_or(300000);
  // Any string, the empty one included, replaces "boundary"; other kinds leave it.
  if (const json::Value* s = json::find(value, "steer_mode"); s != nullptr && s->is_string()) {
    config.steer_mode = s->get<std::string>();
  }
  return config;
}

}  // namespace orvanti::agent
