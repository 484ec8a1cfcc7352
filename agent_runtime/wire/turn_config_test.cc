/*
 * Checks parse_turn_config through JSON text: each case parses a string, feeds the value to
 * parse_turn_config and checks the resulting config. The first test pins the struct's defaults and
 * shows that non-objects and objects holding only unknown keys yield exactly those defaults. The
 * second walks a table of rows, each a name, a config text and a predicate, covering for each key
 * the JSON kind it accepts, its fallback, its saturation and the absent cases.
 */
#include "agent_runtime/wire/turn_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

TurnConfig read(const std::string& text) {
  auto value = json::parse(text);
  // A text that does not parse fails the test, yet a config is still built from a
  // default-constructed value, so the caller's check runs and reports too.
  EXPECT_TRUE(value.has_value()) << text;
  return parse_turn_config(value ? *value : json::Value());
}

TEST(TurnConfigTest, NonObjectsAndEmptyObjectGiveTheDefaults) {
  // The defaults are asserted on a fresh struct first, so the equality loop below compares against
  // known values.
  TurnConfig expected;
  EXPECT_FALSE(expected.budget.has_value());
  EXPECT_EQ(expected.max_rounds, 32u);
  EXPECT_EQ(expected.max_tool_errors, 3u);
  // tool_timeout_ms defaults to 300000 rather than absent, which is why a row below needs null to
  // turn it off.
  EXPECT_EQ(expected.tool_timeout_ms, std::optional<std::uint64_t>(300000));
  EXPECT_EQ(expected.idle_reasoning_gap_ms, 300000u);
  EXPECT_EQ(expected.wrap_up_max_tool_rounds, 4u);
  EXPECT_EQ(expected.steer_mode, "boundary");
  // Covers null, an array, a number, an empty object, a string, a boolean and an object with only
  // an unknown key; each must equal the defaults.
  for (const char* text : {"null", "[]", "5", "{}", "\"x\"", "true", "{\"unknown\": 1}"}) {
    EXPECT_EQ(read(text), expected) << text;
  }
}

// One table case: name and config are printed when holds returns false for the parsed text.
struct Row {
  const char* name;
  const char* config;
  std::function<bool(const TurnConfig&)> holds;
};

TEST(TurnConfigTest, EachKeyTakesItsAcceptedKindOrItsFallback) {
  // Saturation targets: counts clamp to 4294967295 and budget limits to 9223372036854775807.
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  // The lambdas that check saturation capture these two limits by reference.
  const std::vector<Row> rows = {
      {"tool time-out null turns it off", R"({"tool_timeout_ms": null})",
       [](const TurnConfig& c) { return !c.tool_timeout_ms; }},
      {"tool time-out 0 is kept", R"({"tool_timeout_ms": 0})",
       [](const TurnConfig& c) { return c.tool_timeout_ms == std::optional<std::uint64_t>(0); }},
      {"negative tool time-out turns it off", R"({"tool_timeout_ms": -1})",
       [](const TurnConfig& c) { return !c.tool_timeout_ms; }},
      {"fractional tool time-out turns it off", R"({"tool_timeout_ms": 1.5})",
       [](const TurnConfig& c) { return !c.tool_timeout_ms; }},
      {"largest unsigned time-out is kept", R"({"soft_timeout_ms": 18446744073709551615})",
       [](const TurnConfig& c) { return c.soft_timeout_ms == std::numeric_limits<std::uint64_t>::max(); }},
      {"max_rounds -1 falls back", R"({"max_rounds": -1})", [](const TurnConfig& c) { return c.max_rounds == 32; }},
      {"max_rounds 10.0 falls back", R"({"max_rounds": 10.0})",
       [](const TurnConfig& c) { return c.max_rounds == 32; }},
      {"max_rounds string falls back", R"({"max_rounds": "10"})",
       [](const TurnConfig& c) { return c.max_rounds == 32; }},
      {"max_rounds 0 is kept", R"({"max_rounds": 0})", [](const TurnConfig& c) { return c.max_rounds == 0; }},
      // Counts beyond 32 bits saturate rather than wrap to a small limit.
      {"max_rounds 2^32 saturates", R"({"max_rounds": 4294967296})",
       [&](const TurnConfig& c) { return c.max_rounds == kU32Max; }},
      {"max_rounds 2^32+1 saturates", R"({"max_rounds": 4294967297})",
       [&](const TurnConfig& c) { return c.max_rounds == kU32Max; }},
      {"max_tool_errors 2^64-1 saturates", R"({"max_tool_errors": 18446744073709551615})",
       [&](const TurnConfig& c) { return c.max_tool_errors == kU32Max; }},
      {"wrap_up_max_tool_rounds 2^32+4 saturates", R"({"wrap_up_max_tool_rounds": 4294967300})",
       [&](const TurnConfig& c) { return c.wrap_up_max_tool_rounds == kU32Max; }},
      {"max_tool_errors 2^32-1 is exact", R"({"max_tool_errors": 4294967295})",
       [&](const TurnConfig& c) { return c.max_tool_errors == kU32Max; }},
      {"a number is no boolean", R"({"parallel_tools": 0})", [](const TurnConfig& c) { return c.parallel_tools; }},
      {"a string is no boolean", R"({"persist_tool_results": "true"})",
       [](const TurnConfig& c) { return !c.persist_tool_results; }},
      {"booleans are read", R"({"parallel_tools": false, "tool_dedup": false, "wrap_up_keeps_tools": true})",
       [](const TurnConfig& c) { return !c.parallel_tools && !c.tool_dedup && c.wrap_up_keeps_tools; }},
      {"empty budget is present with zero limits", R"({"budget": {}})",
       [](const TurnConfig& c) {
         // An empty budget object still makes the budget present, with limits 0 and the struct's
         // weight 0.1, unlike the null and array rows that follow.
         return c.budget && c.budget->max_tokens == 0 && c.budget->max_steps == 0 && c.budget->max_tool_calls == 0 &&
                c.budget->cached_token_weight == 0.1;
       }},
      {"null budget is absent", R"({"budget": null})", [](const TurnConfig& c) { return !c.budget; }},
      {"array budget is absent", R"({"budget": []})", [](const TurnConfig& c) { return !c.budget; }},
      // A limit beyond the signed range saturates rather than becoming a limit of 0.
      {"max_tokens 2^63 saturates", R"({"budget": {"max_tokens": 9223372036854775808}})",
       [&](const TurnConfig& c) { return c.budget && c.budget->max_tokens == kI64Max; }},
      {"max_tool_calls 2^64-1 saturates", R"({"budget": {"max_tool_calls": 18446744073709551615}})",
       [&](const TurnConfig& c) { return c.budget && c.budget->max_tool_calls == kI64Max; }},
      {"negative limit is kept", R"({"budget": {"max_tokens": -5, "max_steps": -9223372036854775808}})",
       [](const TurnConfig& c) {
         // Negative limits pass through limit_at's signed branch unchanged, down to the smallest
         // 64-bit value.
         return c.budget && c.budget->max_tokens == -5 &&
                c.budget->max_steps == std::numeric_limits<std::int64_t>::min();
       }},
      {"fractional limit falls back to 0", R"({"budget": {"max_steps": 5.0}})",
       [](const TurnConfig& c) { return c.budget && c.budget->max_steps == 0; }},
      {"integer weight becomes a double", R"({"budget": {"cached_token_weight": 1}})",
       [](const TurnConfig& c) { return c.budget && c.budget->cached_token_weight == 1.0; }},
      {"negative weight is kept", R"({"budget": {"cached_token_weight": -0.5}})",
       [](const TurnConfig& c) { return c.budget && c.budget->cached_token_weight == -0.5; }},
      {"string weight falls back", R"({"budget": {"cached_token_weight": "0.5"}})",
       [](const TurnConfig& c) { return c.budget && c.budget->cached_token_weight == 0.1; }},
      {"empty steer mode is kept", R"({"steer_mode": ""})", [](const TurnConfig& c) { return c.steer_mode.empty(); }},
      {"numeric steer mode falls back", R"({"steer_mode": 3})",
       [](const TurnConfig& c) { return c.steer_mode == "boundary"; }},
      {"null reasoning gap falls back to its default", R"({"idle_reasoning_gap_ms": null})",
       [](const TurnConfig& c) { return c.idle_reasoning_gap_ms == 300000; }},
      {"null idle-stream time-out is absent", R"({"idle_stream_timeout_ms": null})",
       [](const TurnConfig& c) { return !c.idle_stream_timeout_ms; }},
      {"repeated key keeps the later value", R"({"max_rounds": 1, "max_rounds": 7})",
       [](const TurnConfig& c) { return c.max_rounds == 7; }},
      {"keys are case-sensitive", R"({"Max_Rounds": 1})", [](const TurnConfig& c) { return c.max_rounds == 32; }},
      {"every optional limit is read", R"({"wrap_up_tool_timeout_ms": 1, "wrap_up_hard_cap_ms": 2,
        "idle_stream_timeout_ms": 3, "idle_stream_max_chars": 4, "reasoning_without_progress_chars": 5,
        "idle_reasoning_gap_ms": 6, "soft_timeout_ms": 7})",
       [](const TurnConfig& c) {
         // Each key gets a distinct value from 1 to 7, so a key read into the wrong member fails
         // the check.
         return c.wrap_up_tool_timeout_ms == 1u && c.wrap_up_hard_cap_ms == 2u && c.idle_stream_timeout_ms == 3u &&
                c.idle_stream_max_chars == 4u && c.reasoning_without_progress_chars == 5u &&
                c.idle_reasoning_gap_ms == 6u && c.soft_timeout_ms == 7u;
       }},
  };
  // Rows are checked one by one, so a failing row reports its name and text while the rest still
  // run.
  for (const Row& row : rows) EXPECT_TRUE(row.holds(read(row.config))) << row.name << ": " << row.config;
}

}  // namespace
}  // namespace orvanti::agent
