/*
 * Table tests for the pure tool-record helpers, each row labelled by name so a failure shows which
 * case broke. They pin when two calls share a dedup key and the byte order of canonical keys. They
 * also check the exact texts of the duplicate and time-out results and each step of time-out
 * narrowing, including overflow. The rest cover image extraction, cutting previews by characters
 * and which flag values get copied.
 */
#include "agent_runtime/engine/tool_records.h"

#include <limits>

#include <gtest/gtest.h>

namespace orvanti::agent {
namespace {

// A parse failure is recorded as a test failure, but a default Value is returned so the remaining
// rows still run.
json::Value parse_or_die(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

// Every call shares the id "id", so any difference between keys comes only from the name or the
// arguments.
ToolCall call_with(std::string name, std::string_view arguments) {
  return ToolCall{"id", std::move(name), parse_or_die(arguments)};
}

TEST(ToolDedupKey, SameOnlyForTheSameNameAndArgumentsUpToKeyOrder) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  };
  // 1.5 and 1.50 parse to the same number and write the same way, while 1 and 1.0 keep distinct
  // integer and fraction forms. Strings are compared byte for byte, including spaces and letter
  // case.
  const Row rows[] = {
      {"key order at the top", R"({"path":"x","limit":2})", R"({"limit":2,"path":"x"})", true},
      {"key order nested", R"({"o":{"b":1,"a":[{"y":1,"x":2}]}})", R"({"o":{"a":[{"x":2,"y":1}],"b":1}})", true},
      {"array order matters", R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {"integer against fraction", R"({"n":1})", R"({"n":1.0})", false},
      {"equal fractions", R"({"n":1.5})", R"({"n":1.50})", true},
      {"white space inside strings", R"({"s":"a b"})", R"({"s":"a  b"})", false},
      {"letter case", R"({"s":"A"})", R"({"s":"a"})", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tool_dedup_key(call_with("t", row.a)) == tool_dedup_key(call_with("t", row.b)), row.same) << row.name;
  }
  EXPECT_NE(tool_dedup_key(call_with("t", "{}")), tool_dedup_key(call_with("u", "{}")));
  // This pins the exact key text: the name, a colon, and compact JSON with the keys sorted.
  EXPECT_EQ(tool_dedup_key(call_with("read", R"({"path":"p","limit":3})")), R"(read:{"limit":3,"path":"p"})");
}

TEST(ToolDedupKey, KeysSortByUtf8BytesWithPrefixesFirst) {
  // "é" (C3 A9) sorts after "z" by bytes; "a" before "ab".
  json::Value canonical = canonical_json(parse_or_die(R"({"\u00e9":1,"z":2,"ab":3,"a":4,"B":5})"));
  // Uppercase "B" comes first because its byte is smaller than every lowercase letter. "a" comes
  // before "ab" because a prefix sorts first.
  EXPECT_EQ(json::write_compact(canonical), "{\"B\":5,\"a\":4,\"ab\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(ToolRecords, DuplicateAndTimeoutResultsCarryTheirTexts) {
  ToolCall call = call_with("grep", "{}");
  ToolResult dup = duplicate_result(call);
  EXPECT_FALSE(dup.success);
  EXPECT_EQ(dup.error, "duplicate_call");
  EXPECT_TRUE(dup.needs_followup);
  EXPECT_EQ(json::write_compact(*dup.data),
            "{\"duplicate\":true,\"message\":\"You already called `grep` with identical arguments in this turn; the "
            "result will not change. Continue from the existing tool result: use different arguments or a "
            "different tool, or reply to the user directly with your conclusion \xE2\x80\x94 do not repeat the "
            "same call.\"}");
  // 20000 appears both as the number under "timeoutMs" and inside the message text.
  ToolResult timeout = timeout_result(call, 20000);
  EXPECT_EQ(timeout.error, "tool_timeout");
  EXPECT_EQ(json::write_compact(*timeout.data),
            R"({"timeout":true,"timeoutMs":20000,"message":"`grep` produced no result within 20000ms and was )"
            R"(cancelled. Do not claim it succeeded; retry with different arguments, use a different tool, or )"
            R"(continue without it."})");
}

TEST(EffectiveToolTimeout, NarrowsByWrapUpAndHardCap) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> tool, wrap, cap;
    bool wrap_up;
    std::uint64_t elapsed;
    std::optional<std::uint64_t> expected;
  };
  const std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // In "cap ahead", 1000 minus 990 leaves 10. In the last row, elapsed equals the cap, so the
  // remaining time is 0 without any subtraction, and the floor raises it to 1.
  const Row rows[] = {
      {"configured only", 300000, std::nullopt, std::nullopt, false, 0, 300000},
      {"none configured", std::nullopt, std::nullopt, std::nullopt, false, 0, std::nullopt},
      {"wrap-up value ignored outside wrap-up", 300000, 20000, std::nullopt, false, 0, 300000},
      {"wrap-up narrows", 300000, 20000, std::nullopt, true, 0, 20000},
      {"wrap-up alone", std::nullopt, 20000, std::nullopt, true, 0, 20000},
      {"cap ahead", 300000, std::nullopt, 1000, false, 990, 10},
      {"cap passed gives 1 ms", 300000, std::nullopt, 1000, false, 5000, 1},
      {"cap alone", std::nullopt, std::nullopt, 50, false, 0, 50},
      {"huge elapsed does not overflow", std::nullopt, std::nullopt, kHuge, false, kHuge, 1},
  };
  for (const Row& row : rows) {
    TurnConfig config;
    config.tool_timeout_ms = row.tool;
    config.wrap_up_tool_timeout_ms = row.wrap;
    config.wrap_up_hard_cap_ms = row.cap;
    EXPECT_EQ(effective_tool_timeout(config, row.wrap_up, row.elapsed), row.expected) << row.name;
  }
}

TEST(AttachToolImages, TakesUsableAttachmentsAndAlwaysRemovesTheKey) {
  struct Row {
    const char* name;
    const char* data;
    bool attached;
    const char* media;
    const char* data_after;
  };
  // In the second row the existing "pixels": 0 is replaced by the marker. In the "empty b64" and
  // "not an object" rows the key is still removed, and no marker is written.
  const Row rows[] = {
      {"usable", R"({"path":"a.png","_image":{"b64":"QUJD"},"x":1})", true, "image/png",
       R"({"path":"a.png","x":1,"pixels":"attached"})"},
      {"media type kept, even empty", R"({"_image":{"b64":"QQ","media_type":""},"pixels":0})", true, "",
       R"({"pixels":"attached"})"},
      {"empty b64", R"({"_image":{"b64":""}})", false, "", R"({})"},
      {"not an object", R"({"_image":"QQ"})", false, "", R"({})"},
      {"no attachment", R"({"a":1})", false, "", R"({"a":1})"},
  };
  for (const Row& row : rows) {
    ToolResult result;
    result.data = parse_or_die(row.data);
    auto image = attach_tool_images(result);
    EXPECT_EQ(image.has_value(), row.attached) << row.name;
    if (image) {
      EXPECT_EQ(image->second, row.media) << row.name;
    }
    EXPECT_EQ(json::write_compact(*result.data), row.data_after) << row.name;
  }
}

TEST(ResultPreview, CutsAt300CharactersNotBytes) {
  std::string exact;
  for (int i = 0; i < 300; ++i) exact += "\xC3\xA9";
  // 300 two-byte characters are 600 bytes yet exactly at the limit, so nothing is cut. One more
  // character adds the ellipsis after those 600 bytes.
  EXPECT_EQ(result_preview(exact), exact);
  EXPECT_EQ(result_preview(exact + "x"), exact + "\xE2\x80\xA6");
}

TEST(CopyToolFlags, CopiesOnlyObjects) {
  ToolResult result;
  result.data = parse_or_die(R"({"_approval":{"ok":true},"_sandbox":"no"})");
  json::Value payload = json::Value::object();
  copy_tool_flags(payload, result);
  // "_sandbox" holds a string, so only the approval object comes through, renamed without its
  // underscore.
  EXPECT_EQ(json::write_compact(payload), R"({"approval":{"ok":true}})");
}

}  // namespace
}  // namespace orvanti::agent
