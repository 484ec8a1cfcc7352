/*
 * Tests the stream chunk reader against a table of inputs, each with the chunk or error text it
 * must give. It also tests the token count reader on edge numbers and checks that the list reader
 * stops at the first bad element.
 */
#include "agent_runtime/wire/stream_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

// A text that does not parse marks the test failed but still returns a default value, so the row
// goes on to fail its own checks.
json::Value parse_or_die(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

TEST(StreamRecordsTest, ChunkFieldsAndErrors) {
  struct Row {
    const char* name;
    const char* input;
    const char* error;  // null when the read succeeds
    // Compared with the chunk's defaulted operator==, so every optional field, present or absent,
    // must match.
    StreamChunk expected;
  };
  StreamChunk with_call;
  with_call.tool_call_delta = ToolCall{"c", "f", json::Value("{\"a\":1}")};
  StreamChunk empty_delta;
  empty_delta.content_delta = "";
  StreamChunk everything;
  everything.content_delta = "a";
  everything.reasoning_delta = "r";
  everything.reasoning_details = parse_or_die(R"([{"k":1}])");
  everything.finish_reason = "stop";
  everything.usage = TokenUsage{1, 2, 3, 4, 5};
  StreamChunk usage_zeros;
  usage_zeros.usage = TokenUsage{};
  // The last row has both a bad usage and a bad tool call and expects the tool call error, which
  // pins the reader's order of checks.
  const std::vector<Row> rows = {
      {"empty object", "{}", nullptr, {}},
      {"role alone is ignored", R"({"role":"assistant"})", nullptr, {}},
      {"null tool call", R"({"tool_call_delta":null})", nullptr, {}},
      {"whole tool call", R"({"tool_call_delta":{"id":"c","name":"f","arguments":"{\"a\":1}"}})", nullptr, with_call},
      {"empty content delta is present", R"({"content_delta":""})", nullptr, empty_delta},
      {"numeric content delta is absent", R"({"content_delta":5})", nullptr, {}},
      {"every field",
       R"({"content_delta":"a","reasoning_delta":"r","reasoning_details":[{"k":1}],"finish_reason":"stop","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cached_prompt_tokens":4,"cache_creation_tokens":5}})",
       nullptr, everything},
      {"null usage", R"({"usage":null})", nullptr, {}},
      {"empty usage is five zeros", R"({"usage":{}})", nullptr, usage_zeros},
      {"not an object", "[]", "chunk must be an object", {}},
      {"null chunk", "null", "chunk must be an object", {}},
      {"empty tool call", R"({"tool_call_delta":{}})", "tool call name required", {}},
      {"array tool call", R"({"tool_call_delta":[]})", "tool call must be an object", {}},
      {"string usage", R"({"usage":"x"})", "usage must be an object", {}},
      {"tool call error comes first", R"({"usage":"x","tool_call_delta":1})", "tool call must be an object", {}},
  };
  for (const Row& row : rows) {
    auto chunk = parse_stream_chunk(parse_or_die(row.input));
    if (row.error != nullptr) {
      ASSERT_FALSE(chunk.has_value()) << row.name;
      EXPECT_EQ(chunk.error(), row.error) << row.name;
    } else {
      // gtest streams the message only when the assertion fails, so chunk.error() is read only for
      // a chunk that holds no value.
      ASSERT_TRUE(chunk.has_value()) << row.name << ": " << chunk.error();
      EXPECT_EQ(*chunk, row.expected) << row.name;
    }
  }
}

TEST(StreamRecordsTest, UsageCountsAreSigned64BitIntegersOnly) {
  // Traced: -3 is kept; 5.0 is not an integer and reads 0; 9223372036854775807 is the signed
  // 64-bit maximum and is kept; 9223372036854775808 is one over and reads 0; the string "7" reads
  // 0; the camelCase promptTokens key is not read at all.
  const TokenUsage usage = parse_token_usage(parse_or_die(
      R"({"prompt_tokens":-3,"completion_tokens":5.0,"total_tokens":9223372036854775807,"cached_prompt_tokens":9223372036854775808,"cache_creation_tokens":"7","promptTokens":4})"));
  EXPECT_EQ(usage, (TokenUsage{-3, 0, 9223372036854775807, 0, 0}));
  // A boolean count reads 0 while the other keys are still read normally.
  EXPECT_EQ(parse_token_usage(parse_or_die(R"({"total_tokens":12,"prompt_tokens":true})")), (TokenUsage{0, 0, 12, 0, 0}));
  EXPECT_EQ(json::write_compact(usage_to_json(usage)),
            R"({"prompt_tokens":-3,"completion_tokens":0,"total_tokens":9223372036854775807,"cached_prompt_tokens":0,"cache_creation_tokens":0})");
  // A default usage still writes all five keys in the same order, each as 0.
  EXPECT_EQ(json::write_compact(usage_to_json(TokenUsage{})),
            R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_prompt_tokens":0,"cache_creation_tokens":0})");
}

TEST(StreamRecordsTest, ChunkListStopsAtFirstFailure) {
  auto chunks = parse_stream_chunks(parse_or_die(R"([{"content_delta":"a"},{"content_delta":"b"}])"));
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[1].content_delta, "b");
  // The second element fails, so its error is returned and the third element, a bare number, is
  // never read.
  auto bad = parse_stream_chunks(parse_or_die(R"([{},{"usage":1},2])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "usage must be an object");
}

}  // namespace
}  // namespace orvanti::agent
