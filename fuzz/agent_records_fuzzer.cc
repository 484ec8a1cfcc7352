// Fuzzes the agent's transcript, stream-chunk and configuration readers on any JSON text.
// Properties:
// - messages, content parts, tool calls and tool results that a reader accepts are written,
//   read again and found equal, and the second writing gives the same text;
// - a tool result's transcript text is a JSON object whose "success" is the result's;
// - a chunk's usage written out reads back to the same counts;
// - the configuration reader is total and depends on the value only, not on how it was
//   spelled, and counts too large for 32 bits saturate instead of wrapping.
#include <cstdint>
#include <limits>
#include <string>

#include "agent_runtime/wire/stream_records.h"
#include "agent_runtime/wire/transcript.h"
#include "agent_runtime/wire/turn_config.h"
#include "common/json/json.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace agent = orvanti::agent;
namespace json = orvanti::json;
using orvanti::fuzz::fail;

// Writes a value compactly and parses that text again, so each check sees what a reader would get
// from the written text. Text that does not parse back is reported against the original input.
json::Value reread(std::string_view input, const json::Value& value) {
  auto again = json::parse(json::write_compact(value));
  if (!again) fail("a writer's value does not read back", input, again.error());
  return *std::move(again);
}

// T is named at each call because the reader and writer types alone do not fix it; Read and Write
// are deduced from the function names passed in.
template <class T, class Read, class Write>
void round_trip(std::string_view input, const json::Value& value, Read read, Write write, const char* what) {
  auto first = read(value);
  // A reader may refuse any input. Only what it accepts must survive writing, reading again and
  // writing a second time.
  if (!first) return;
  const json::Value written = write(*first);
  auto second = read(reread(input, written));
  if (!second) fail(what, input, "written form refused: " + second.error());
  if (!(*second == *first)) fail(what, input, "written form reads back differently");
  // The two writings are compared as compact text, so the writer must give the same spelling for
  // equal records, for instance the same key order.
  if (json::write_compact(write(*second)) != json::write_compact(written)) fail(what, input, "second writing differs");
}

void check_config(std::string_view input, const json::Value& value) {
  const agent::TurnConfig config = agent::parse_turn_config(value);
  // The config read from the value must equal the one read from its compact rewrite, so the
  // reading cannot depend on spacing or how the input was spelled.
  if (!(agent::parse_turn_config(reread(input, value)) == config)) fail("config depends on spelling", input);
  if (!value.is_object()) {
    if (!(config == agent::TurnConfig{})) fail("a non-object config is not the default", input);
    return;
  }
  // Member pointers let one loop check each 32-bit count against its key.
  const std::pair<const char*, std::uint32_t agent::TurnConfig::*> counts[] = {
      {"max_rounds", &agent::TurnConfig::max_rounds},
      {"max_tool_errors", &agent::TurnConfig::max_tool_errors},
      {"wrap_up_max_tool_rounds", &agent::TurnConfig::wrap_up_max_tool_rounds}};
  for (const auto& [key, field] : counts) {
    const json::Value* v = json::find(value, key);
    // Missing keys and values that are not unsigned numbers are skipped, so no expectation is
    // checked for them.
    if (v == nullptr || !v->is_number_unsigned()) continue;
    const std::uint64_t n = v->get<std::uint64_t>();
    // Saturation: 5000000000 is above 4294967295, so the expected count is 4294967295; 7 stays 7.
    const std::uint64_t want = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : n;
    if (config.*field != want) fail("count read wrongly", input, key);
  }
  const json::Value* budget = json::find(value, "budget");
  // The budget must be present exactly when "budget" is an object, whatever its fields hold.
  if (config.budget.has_value() != (budget != nullptr && budget->is_object())) fail("budget presence wrong", input);
  if (!config.budget) return;
  const std::pair<const char*, std::int64_t agent::TurnBudget::*> limits[] = {
      {"max_tokens", &agent::TurnBudget::max_tokens},
      {"max_steps", &agent::TurnBudget::max_steps},
      {"max_tool_calls", &agent::TurnBudget::max_tool_calls}};
  for (const auto& [key, field] : limits) {
    const json::Value* v = json::find(*budget, key);
    // A limit that is missing or not an integer is expected as 0. An unsigned value above the
    // int64 maximum saturates, so 2^63 is expected as 9223372036854775807. Negative integers fail
    // the unsigned test and are taken as they are.
    std::int64_t want = 0;
    if (v != nullptr && v->is_number_unsigned()) {
      const std::uint64_t n = v->get<std::uint64_t>();
      want = n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(n);
    } else if (v != nullptr && v->is_number_integer()) {
      want = v->get<std::int64_t>();
    }
    if ((*config.budget).*field != want) fail("budget limit read wrongly", input, key);
  }
}

void check_tool_result_text(std::string_view input, const json::Value& value) {
  auto result = agent::parse_tool_result(value);
  if (!result) return;
  // The transcript text of an accepted tool result must parse as an object whose boolean "success"
  // equals the result's.
  auto text = json::parse(agent::tool_result_payload_json(*result));
  if (!text || !text->is_object()) fail("tool result text is not an object", input);
  const json::Value* success = json::find(*text, "success");
  if (success == nullptr || !success->is_boolean() || success->get<bool>() != result->success) {
    fail("tool result text lost its success", input);
  }
}

void check_chunk(std::string_view input, const json::Value& value) {
  auto chunk = agent::parse_stream_chunk(value);
  // Only chunks that carry usage are checked. The usage is written, parsed again and read back to
  // the same counts.
  if (!chunk || !chunk->usage) return;
  if (!(agent::parse_token_usage(reread(input, agent::usage_to_json(*chunk->usage))) == *chunk->usage)) {
    fail("usage does not read back", input);
  }
  // A reasoning-details value of JSON null must not be kept on the chunk.
  if (chunk->reasoning_details && chunk->reasoning_details->is_null()) fail("chunk keeps null details", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(input);
  // Input that is not JSON is skipped: every reader here takes a parsed value.
  if (!parsed) return 0;
  const json::Value& value = *parsed;

  // Messages and tool calls are round-tripped as lists. Content parts and stream chunks are only
  // read, so a crash or escaping exception is the only failure they can show.
  if (value.is_array()) {
    round_trip<std::vector<agent::ChatMessage>>(input, value, agent::parse_messages, agent::messages_to_json,
                                                "messages");
    round_trip<std::vector<agent::ToolCall>>(input, value, agent::parse_tool_calls, agent::tool_calls_to_json,
                                             "tool calls");
    (void)agent::parse_content_parts(value);
    (void)agent::parse_stream_chunks(value);
  }
  // Each single-record reader gets every parsed value, array or not, and refuses what does not
  // fit.
  round_trip<agent::ChatMessage>(input, value, agent::parse_message, agent::message_to_json, "message");
  round_trip<agent::ToolCall>(input, value, agent::parse_tool_call, agent::tool_call_to_json, "tool call");
  round_trip<agent::ToolResult>(input, value, agent::parse_tool_result, agent::tool_result_to_json, "tool result");
  round_trip<agent::ContentPart>(input, value, agent::parse_content_part, agent::content_part_to_json,
                                 "content part");
  check_tool_result_text(input, value);
  check_chunk(input, value);
  check_config(input, value);
  return 0;
}
