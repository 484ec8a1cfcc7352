/*
 * Table tests for the transcript readers and writers. Each row gives an input and either the
 * compact text the matching writer must produce or the reader's error text, and check_rows also
 * reads each written value back and expects an equal record. Further tests check that the direct
 * transcript writer matches the value writer byte for byte and that the turn result puts the usage
 * keys before the history. Others check that lists stop at the first failing element and pin the
 * exact text of a tool result payload and its tool message.
 */
#include "agent_runtime/wire/transcript.h"

#include "agent_runtime/wire/turn_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

// A bad input text fails the test but still returns a default value, so the later checks run on it
// instead of on a missing value.
json::Value parse_or_die(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// One reader input and what must come of it: the writer's compact text, or an error.
struct Row {
  const char* name;
  const char* input;
  const char* written;  // null when the read must fail
  const char* error;    // null when the read must succeed
};

// For each row, an error row must fail with exactly that text, and a success row must write
// `written`. Its written value must then read back equal, which ties each writer's output to what
// its reader accepts.
template <class Parse, class Write>
void check_rows(const std::vector<Row>& rows, Parse parse, Write write) {
  for (const Row& row : rows) {
    auto parsed = parse(parse_or_die(row.input));
    if (row.error != nullptr) {
      ASSERT_FALSE(parsed.has_value()) << row.name;
      EXPECT_EQ(parsed.error(), row.error) << row.name;
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, that is, when no value is
    // held.
    ASSERT_TRUE(parsed.has_value()) << row.name << ": " << parsed.error();
    EXPECT_EQ(json::write_compact(write(*parsed)), row.written) << row.name;
    // Whatever a writer wrote reads back to an equal record.
    auto again = parse(write(*parsed));
    ASSERT_TRUE(again.has_value()) << row.name;
    EXPECT_EQ(*again, *parsed) << row.name;
  }
}

std::vector<Row> message_rows() {
  // The rows cover the lenient cases. String content becomes one text part, and null, object or
  // numeric content and a non-array tool_calls become empty lists. Non-string optional texts are
  // absent, and unknown keys are dropped while reasoning_details keeps its key order and number
  // forms. Non-ASCII text is written raw while quotes, newlines and control characters are
  // escaped. The error rows pin the order of checks: role, then content parts, then tool calls.
  return {
      {"string content", R"({"role":"user","content":"hi"})",
       R"({"role":"user","content":[{"type":"text","text":"hi"}],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"empty role", R"({"role":""})",
       R"({"role":"","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"null content", R"({"role":"a","content":null})",
       R"({"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"object content", R"({"role":"a","content":{"text":"x"}})",
       R"({"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"numeric and boolean content", R"({"role":"a","content":5,"tool_calls":true})",
       R"({"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"every field, unknown keys dropped",
       R"({"extra":1,"reasoning_details":{"b":1,"a":[2.5,-3]},"reasoning":"","tool_call_id":"","name":"n","tool_calls":[{"name":"t"}],"content":[{"type":"image","source":"QUJD"},{"type":"text","text":"ok","more":1}],"role":"assistant"})",
       R"({"role":"assistant","content":[{"type":"image","source":"QUJD","media_type":"image/png"},{"type":"text","text":"ok"}],"name":"n","tool_call_id":"","tool_calls":[{"id":"","name":"t","arguments":{}}],"reasoning":"","reasoning_details":{"b":1,"a":[2.5,-3]}})",
       nullptr},
      {"reasoning details false is kept", R"({"role":"a","reasoning_details":false})",
       R"({"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":false})",
       nullptr},
      {"non-string optional texts are absent", R"({"role":"a","name":1,"tool_call_id":null,"reasoning":[]})",
       R"({"role":"a","content":[],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null})",
       nullptr},
      {"raw UTF-8 and escapes", R"({"role":"a","content":"héllo \u2603 \"q\"\n\u0001"})",
       "{\"role\":\"a\",\"content\":[{\"type\":\"text\",\"text\":\"h\xc3\xa9llo \xe2\x98\x83 \\\"q\\\"\\n\\u0001\"}],"
       "\"name\":null,\"tool_call_id\":null,\"tool_calls\":[],\"reasoning\":null,\"reasoning_details\":null}",
       nullptr},
      {"array message", R"([{"role":"a"}])", nullptr, "message must be an object"},
      {"null message", "null", nullptr, "message must be an object"},
      {"missing role", R"({"content":"x"})", nullptr, "message.role required"},
      {"numeric role", R"({"role":1})", nullptr, "message.role required"},
      {"string content part", R"({"role":"a","content":["x"]})", nullptr, "content part must be an object"},
      {"bad tool call", R"({"role":"a","tool_calls":[{"id":"1"}]})", nullptr, "tool call name required"},
      {"content part error comes before tool call error",
       R"({"role":"a","tool_calls":[5],"content":[1]})", nullptr, "content part must be an object"},
      {"role error comes before content error", R"({"content":[1]})", nullptr, "message.role required"},
  };
}

TEST(TranscriptTest, MessagesReadLenientlyAndWriteEveryKeyInOrder) {
  // message_to_json is the writer, and its value is fed straight back to parse_message for the
  // round trip, with no text in between.
  check_rows(message_rows(), parse_message, message_to_json);
}

TEST(TranscriptTest, DirectTranscriptWriterMatchesTheValueWriterByteForByte) {
  std::vector<ChatMessage> all;
  // Error rows have no written text and are skipped; each remaining message, written alone, must
  // equal its row's text inside brackets.
  for (const Row& row : message_rows()) {
    if (row.written == nullptr) continue;
    auto message = parse_message(parse_or_die(row.input));
    ASSERT_TRUE(message.has_value()) << row.name;
    EXPECT_EQ(write_messages_compact({*message}), "[" + std::string(row.written) + "]") << row.name;
    all.push_back(std::move(message).value());
  }
  // An extra message covers what the rows lack: an empty text part from make_text_message and an
  // image with an empty media type and control bytes in its source. It also adds tool calls whose
  // id and name hold a quote and a backslash, one with nested mixed-number arguments and one whose
  // arguments are a bare string.
  ChatMessage calls = make_text_message("assistant", "");
  calls.content.push_back(ImagePart{"\x01\x7f", ""});
  calls.tool_calls = {ToolCall{"c1", "a", parse_or_die(R"({"x":[1,-2,0.5,null,true],"y":"\u00e9"})")},
                      ToolCall{"c\"2", "b\\", parse_or_die(R"("raw")")}};
  all.push_back(calls);
  // An empty list writes just the brackets.
  EXPECT_EQ(write_messages_compact({}), "[]");
  EXPECT_EQ(write_messages_compact(all), json::write_compact(messages_to_json(all)));
  // Text already in the buffer must stay in front of the appended transcript.
  std::string appended = "x";
  append_messages_compact(appended, all);
  EXPECT_EQ(appended, "x" + json::write_compact(messages_to_json(all)));
}

TEST(TranscriptTest, TurnResultPutsTheUsageKeysBeforeTheHistory) {
  const std::vector<ChatMessage> history = {make_text_message("user", "hi")};
  const std::string written = json::write_compact(messages_to_json(history));
  // Without usage, the turn result holds only the history key.
  EXPECT_EQ(write_turn_result(TurnResult{history, std::nullopt}), R"({"history":)" + written + "}");
  // With usage, the five counts come first in the usage writer's order, negative and maximum
  // signed values unchanged, and history follows them.
  EXPECT_EQ(write_turn_result(TurnResult{{}, TokenUsage{1, -2, 3, 0, 9223372036854775807}}),
            R"({"prompt_tokens":1,"completion_tokens":-2,"total_tokens":3,"cached_prompt_tokens":0,)"
            R"("cache_creation_tokens":9223372036854775807,"history":[]})");
}

TEST(TranscriptTest, ContentPartsAndToolCalls) {
  // Only the exact lowercase "image" type reads as an image; an empty media type is kept, and a
  // missing or non-string text reads as empty.
  const std::vector<Row> parts = {
      {"bare image", R"({"type":"image"})", R"({"type":"image","source":"","media_type":"image/png"})", nullptr},
      {"empty media type kept", R"({"type":"image","source":"s","media_type":""})",
       R"({"type":"image","source":"s","media_type":""})", nullptr},
      {"capitalised image is text", R"({"type":"IMAGE","source":"s","text":"t"})", R"({"type":"text","text":"t"})",
       nullptr},
      {"neither type nor text", R"({})", R"({"type":"text","text":""})", nullptr},
      {"numeric text", R"({"type":"text","text":3})", R"({"type":"text","text":""})", nullptr},
      {"string part", R"("x")", nullptr, "content part must be an object"},
  };
  check_rows(parts, parse_content_part, content_part_to_json);

  // Arguments are stored and written as they came: absent gives {}, null stays null and a string
  // stays undecoded. Object key order, 1.0 versus 1 and a very large integer all survive. The name
  // must be a string, even an empty one, and the nested function form is not read.
  const std::vector<Row> calls = {
      {"no arguments", R"({"id":"c1","name":"read"})", R"({"id":"c1","name":"read","arguments":{}})", nullptr},
      {"null arguments", R"({"id":"c1","name":"read","arguments":null})",
       R"({"id":"c1","name":"read","arguments":null})", nullptr},
      {"string arguments stay undecoded", R"({"name":"read","arguments":"{\"path\": \"a\"}"})",
       R"({"id":"","name":"read","arguments":"{\"path\": \"a\"}"})", nullptr},
      {"arguments keep order and number kinds", R"({"name":"n","arguments":{"z":1,"a":-1,"m":1.0,"big":18446744073709551615}})",
       R"({"id":"","name":"n","arguments":{"z":1,"a":-1,"m":1.0,"big":18446744073709551615}})", nullptr},
      {"empty name accepted", R"({"name":""})", R"({"id":"","name":"","arguments":{}})", nullptr},
      {"null name", R"({"name":null})", nullptr, "tool call name required"},
      {"nested form is not read", R"({"id":"c","function":{"name":"f","arguments":"{}"}})", nullptr,
       "tool call name required"},
      {"not an object", R"([])", nullptr, "tool call must be an object"},
  };
  check_rows(calls, parse_tool_call, tool_call_to_json);
}

TEST(TranscriptTest, ToolResultsReadOnlyRealBooleans) {
  // Only real booleans count; a string or number reads false. A present camelCase needsFollowup
  // wins even when null, so it reads false over a true snake_case key. Null data reads as absent,
  // while an empty error text stays present.
  const std::vector<Row> rows = {
      {"empty", R"({})",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})", nullptr},
      {"string true is not true", R"({"success":"true","terminal":1})",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})", nullptr},
      {"camelCase null hides snake_case", R"({"needsFollowup":null,"needs_followup":true})",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})", nullptr},
      {"snake_case alone is read", R"({"needs_followup":true})",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":true})", nullptr},
      {"null data is absent", R"({"success":true,"data":null,"error":"","message":"m","terminal":true})",
       R"({"success":true,"error":"","data":null,"message":"m","terminal":true,"needsFollowup":false})", nullptr},
      {"data kept as it came", R"({"data":{"b":[1,2],"a":"x"}})",
       R"({"success":false,"error":null,"data":{"b":[1,2],"a":"x"},"message":null,"terminal":false,"needsFollowup":false})",
       nullptr},
      {"not an object", R"("ok")", nullptr, "tool result must be an object"},
  };
  check_rows(rows, parse_tool_result, tool_result_to_json);
}

TEST(TranscriptTest, ListsStopAtTheFirstFailingElement) {
  auto good = parse_messages(parse_or_die(R"([{"role":"a"},{"role":"b","content":"x"}])"));
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].role, "b");
  // The second element lacks a role, so reading stops there and the trailing 7 is never read.
  auto bad = parse_messages(parse_or_die(R"([{"role":"a"},{"content":"x"},7])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "message.role required");  // no index, no prefix
}

TEST(TranscriptTest, PayloadTextLeavesOutEmptyKeysAndSpacesItsSeparators) {
  struct PayloadRow {
    const char* name;
    const char* result;
    const char* payload;
  };
  const std::vector<PayloadRow> rows = {
      {"data with empty texts", R"({"success":true,"error":"","message":"","data":{"values":[1,2]}})",
       R"({"success": true, "data": {"values": [1, 2]}})"},
      {"failure with texts", R"({"error":"bad\tthing","message":"m","terminal":true,"needsFollowup":true})",
       R"({"success": false, "error": "bad\tthing", "message": "m"})"},
      {"empty containers and nesting", R"({"success":true,"data":{"o":{},"a":[],"n":[{"k":null}],"f":0.5}})",
       R"({"success": true, "data": {"o": {}, "a": [], "n": [{"k": null}], "f": 0.5}})"},
      {"data false is present", R"({"data":false})", R"({"success": false, "data": false})"},
      {"control characters and raw UTF-8", "{\"message\":\"\\u001f\\b\\f\\r\\\\ \xc3\xa9\"}",
       "{\"success\": false, \"message\": \"\\u001f\\b\\f\\r\\\\ \xc3\xa9\"}"},
  };
  for (const PayloadRow& row : rows) {
    auto result = parse_tool_result(parse_or_die(row.result));
    ASSERT_TRUE(result.has_value()) << row.name;
    EXPECT_EQ(tool_result_payload_json(*result), row.payload) << row.name;
  }
}

TEST(TranscriptTest, ToolMessageCarriesTheCallsNameAndIdEvenWhenEmpty) {
  // The call has no id, yet the tool message writes tool_call_id as "" rather than null, and its
  // one text part is the spaced payload.
  ToolCall call;
  call.name = "search";
  ToolResult result;
  result.success = true;
  const ChatMessage message = tool_result_text(call, result);
  EXPECT_EQ(json::write_compact(message_to_json(message)),
            R"({"role":"tool","content":[{"type":"text","text":"{\"success\": true}"}],"name":"search","tool_call_id":"","tool_calls":[],"reasoning":null,"reasoning_details":null})");
}

}  // namespace
}  // namespace orvanti::agent
