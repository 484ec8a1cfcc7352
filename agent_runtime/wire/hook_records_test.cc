/*
 * Checks the hook request writers and reply readers against literal JSON, mostly as tables of rows
 * whose name or reply text is streamed into each failure message. The cases pin down the
 * fallbacks: wrong-typed fields take their defaults, kinds match case-sensitively, numbers must
 * fit their target type exactly, and exact request strings fix the key order. Readers are compared
 * whole through the records' operator==, or through serialization for tool results.
 */
#include "agent_runtime/wire/hook_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

// EXPECT rather than ASSERT, so a refusal records a failure and the caller goes on with a default
// reply instead of std::get throwing.
PreStepReply reply_or_fail(const PreStepOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<PreStepReply>(outcome));
  return std::holds_alternative<PreStepReply>(outcome) ? std::get<PreStepReply>(outcome) : PreStepReply{};
}

TEST(HookRecordsTest, PreStepRefusals) {
  struct Row {
    const char* reply;
    const char* refusal;
  };
  // The first row has "ok" false and no "error", so it proves the failure check wins over kind
  // "reject" and uses the fixed text; the last two show an empty reason kept and a numeric one
  // replaced.
  const std::vector<Row> rows = {
      {R"({"ok":false,"kind":"reject","reason":"r"})", "pre_step callback failed"},
      {R"({"ok": false, "error": "ValueError: boom"})", "ValueError: boom"},
      {R"({"kind":"reject","reason":""})", ""},
      {R"({"kind":"reject","reason":5})", "rejected by pre_step hook"},
  };
  for (const Row& row : rows) {
    const PreStepOutcome outcome = read_pre_step_reply(row.reply);
    ASSERT_TRUE(std::holds_alternative<PreStepRefusal>(outcome)) << row.reply;
    EXPECT_EQ(std::get<PreStepRefusal>(outcome).text, row.refusal) << row.reply;
  }
}

TEST(HookRecordsTest, PreStepRepliesAndTheirDefaults) {
  // A bare object, unparsable text and a case-mismatched kind with ok true all read as an
  // untouched default reply.
  EXPECT_EQ(reply_or_fail(read_pre_step_reply("{}")), PreStepReply{});
  EXPECT_EQ(reply_or_fail(read_pre_step_reply("not json")), PreStepReply{});
  EXPECT_EQ(reply_or_fail(read_pre_step_reply(R"({"kind":"Reject","ok":true})")), PreStepReply{});

  // The second append has no content and still reads, while the notes array keeps only its second
  // and third elements: the first lacks an action and 5 is not an object.
  const PreStepReply full = reply_or_fail(read_pre_step_reply(
      R"({"appends":[{"role":"user","content":"a"},{"role":"system"}],"append_action":"act","append_reason":"why",)"
      R"("action":"compact","reason":"r","appended_count":5,"pre_tokens":-7,"post_tokens":9223372036854775807,)"
      R"("tool_choice":"none","tool_choice_honored":false,"rewrite":[],)"
      R"("notes":[{"reason":"no action"},{"action":"a","probability":1},{"action":"b","reason":"x","value":"v","probability":0.5},5]})"));
  ASSERT_EQ(full.appends.size(), 2u);
  EXPECT_EQ(full.appends[1].message.role, "system");
  EXPECT_EQ(full.appends[0].append_action, "act");
  EXPECT_EQ(full.appends[1].append_reason, "why");
  EXPECT_EQ(full.action, "compact");
  EXPECT_EQ(full.reason, "r");
  EXPECT_EQ(full.appended_count, 5u);
  EXPECT_EQ(full.pre_tokens, -7);
  // The largest int64 value must survive; 2^63 is checked in the rows below as absent.
  EXPECT_EQ(full.post_tokens, 9223372036854775807);
  EXPECT_EQ(full.tool_choice, "none");
  EXPECT_EQ(full.tool_choice_honored, false);
  // An empty rewrite array is present and empty, unlike the null rewrite in the rows below, which
  // is absent.
  ASSERT_TRUE(full.rewrite.has_value());
  EXPECT_TRUE(full.rewrite->empty());
  ASSERT_EQ(full.notes.size(), 2u);
  // The integer probability 1 reads as 1.0 and the missing reason as the empty string.
  EXPECT_EQ(full.notes[0], (HookDecision{"a", "", std::nullopt, 1.0}));
  EXPECT_EQ(full.notes[1], (HookDecision{"b", "x", "v", 0.5}));

  struct Row {
    const char* name;
    const char* reply;
    bool (*holds)(const PreStepReply&);
  };
  // Each row's predicate checks only the field under test; the bound rows show -1, 5.0 and 2^32
  // refused while 2^32-1 is kept, and 7.5 and 2^63 leaving pre_tokens absent.
  const std::vector<Row> rows = {
      {"one bad append drops all", R"({"appends":[{"role":"a"},{"role":"b"},{"content":"x"}]})",
       [](const PreStepReply& r) { return r.appends.empty(); }},
      {"object appends", R"({"appends":{"role":"a"}})", [](const PreStepReply& r) { return r.appends.empty(); }},
      {"null rewrite is absent", R"({"rewrite":null})", [](const PreStepReply& r) { return !r.rewrite; }},
      {"bad rewrite is absent", R"({"rewrite":[1]})", [](const PreStepReply& r) { return !r.rewrite; }},
      {"count -1", R"({"appended_count":-1})", [](const PreStepReply& r) { return r.appended_count == 0; }},
      {"count 5.0", R"({"appended_count":5.0})", [](const PreStepReply& r) { return r.appended_count == 0; }},
      {"count 2^32", R"({"appended_count":4294967296})", [](const PreStepReply& r) { return r.appended_count == 0; }},
      {"count 2^32-1", R"({"appended_count":4294967295})",
       [](const PreStepReply& r) { return r.appended_count == 4294967295u; }},
      {"pre_tokens 7.5", R"({"pre_tokens":7.5})", [](const PreStepReply& r) { return !r.pre_tokens; }},
      {"pre_tokens 2^63", R"({"pre_tokens":9223372036854775808})", [](const PreStepReply& r) { return !r.pre_tokens; }},
      {"numeric action", R"({"action":1})", [](const PreStepReply& r) { return r.action == "append"; }},
      {"notes object", R"({"notes":{"action":"a"}})", [](const PreStepReply& r) { return r.notes.empty(); }},
  };
  for (const Row& row : rows) EXPECT_TRUE(row.holds(reply_or_fail(read_pre_step_reply(row.reply)))) << row.name;
}

TEST(HookRecordsTest, RequestErrorRequestAndReplies) {
  ProviderError error;
  error.message = "down";
  error.kind = ProviderErrorKind::server;
  // Used only as the expected rewrite of the third retry reply below.
  std::vector<ChatMessage> transcript{make_text_message("user", "x")};
  // An empty transcript is passed here; unset ProviderError fields are written as null, and keys
  // come out in insertion order.
  EXPECT_EQ(request_error_request(error, {}, 3),
            R"({"error":{"message":"down","kind":"server","status_code":null,"provider":null,"retry_after_ms":null,"proxy":null},"transcript":[],"round_index":3})");

  EXPECT_EQ(read_request_error_reply(R"({"kind":"retry"})", error), RequestErrorDecision(RequestErrorRetry{}));
  // 1500.0 is a float and so ignored, leaving the delay at 0, and a null rewrite is absent.
  EXPECT_EQ(read_request_error_reply(R"({"kind":"retry","delay_ms":1500.0,"reason":"r","rewrite":null})", error),
            RequestErrorDecision(RequestErrorRetry{"r", std::nullopt, 0}));
  // The largest uint64 delay is kept whole, and the rewrite reads back equal to the one-message
  // transcript.
  EXPECT_EQ(read_request_error_reply(R"({"kind":"retry","delay_ms":18446744073709551615,"rewrite":[{"role":"user","content":"x"}]})", error),
            RequestErrorDecision(RequestErrorRetry{"", transcript, 18446744073709551615u}));
  EXPECT_EQ(read_request_error_reply("{}", error), RequestErrorDecision(RequestErrorGiveUp{"down"}));
  // A failure-shaped reply is not a retry, and its "error" text is not used: the provider's
  // message is.
  EXPECT_EQ(read_request_error_reply(R"({"ok": false, "error": "E: x"})", error),
            RequestErrorDecision(RequestErrorGiveUp{"down"}));
  EXPECT_EQ(read_request_error_reply(R"({"kind":"give_up","reason":"enough"})", error),
            RequestErrorDecision(RequestErrorGiveUp{"enough"}));
}

TEST(HookRecordsTest, BeforeCompletionRequestAndReplies) {
  // Fields in declaration order: round_index 2, tool_calls_used 3, tool_successes 1,
  // had_tool_calls true; the content's non-ASCII bytes must come out unescaped.
  BeforeCompletionRequest request{"done", "final", "answer \xe2\x98\x83", 2, 3, 1, true};
  EXPECT_EQ(before_completion_request(request),
            "{\"status\":\"done\",\"reason\":\"final\",\"content\":\"answer \xe2\x98\x83\",\"round_index\":2,"
            "\"had_tool_calls\":true,\"tool_calls_used\":3,\"tool_successes\":1}");
  // Capitalized kinds are not matched, so this reply accepts and its message is dropped.
  EXPECT_EQ(read_before_completion_reply(R"({"kind":"Retry","message":"m"})"), CompletionDecision(CompletionAccept{}));
  // Narrate with no message or reason reads both as empty strings.
  EXPECT_EQ(read_before_completion_reply(R"({"kind":"narrate"})"), CompletionDecision(CompletionNarrate{}));
  EXPECT_EQ(read_before_completion_reply(R"({"kind":"retry","message":"m","reason":"r"})"),
            CompletionDecision(CompletionRetry{"m", "r"}));
  // Empty text is not JSON and reads as accept.
  EXPECT_EQ(read_before_completion_reply(""), CompletionDecision(CompletionAccept{}));
}

TEST(HookRecordsTest, PostToolResultReplies) {
  ToolResult sent;
  sent.success = true;
  sent.data = json::Value("text data");
  ToolCall call{"c", "f", json::Value::object()};
  EXPECT_EQ(post_tool_result_request(sent, call),
            R"({"result":{"success":true,"error":null,"data":"text data","message":null,"terminal":false,"needsFollowup":false},"call":{"id":"c","name":"f","arguments":{}}})");

  // Results are compared through their JSON form so every field, data included, is checked at
  // once.
  auto written = [](const ToolResult& r) { return json::write_compact(tool_result_to_json(r)); };
  struct Row {
    const char* name;
    const char* reply;
    const char* kept;
  };
  // A reply with no "result" key is itself read as a result, so {} replaces `sent`, while a result
  // that does not read, or text that is not JSON, keeps it. The progress rows show the mark needs
  // boolean true, is added only to object data, overwrites an existing key in place and otherwise
  // goes last.
  const std::vector<Row> rows = {
      {"empty object replaces", "{}",
       R"({"success":false,"error":null,"data":null,"message":null,"terminal":false,"needsFollowup":false})"},
      {"non-object result keeps", R"({"result":3})",
       R"({"success":true,"error":null,"data":"text data","message":null,"terminal":false,"needsFollowup":false})"},
      {"not json keeps", "",
       R"({"success":true,"error":null,"data":"text data","message":null,"terminal":false,"needsFollowup":false})"},
      {"progress without result marks the whole reply", R"({"madeProgress":true})",
       R"({"success":false,"error":null,"data":{"_nativeMadeProgress":true},"message":null,"terminal":false,"needsFollowup":false})"},
      {"progress on string data changes nothing", R"({"result":{"success":true,"data":"s"},"madeProgress":true})",
       R"({"success":true,"error":null,"data":"s","message":null,"terminal":false,"needsFollowup":false})"},
      {"progress on object data keeps key order",
       R"({"result":{"data":{"_nativeMadeProgress":false,"z":1}},"madeProgress":true})",
       R"({"success":false,"error":null,"data":{"_nativeMadeProgress":true,"z":1},"message":null,"terminal":false,"needsFollowup":false})"},
      {"progress adds the key last", R"({"result":{"data":{"z":1}},"madeProgress":true})",
       R"({"success":false,"error":null,"data":{"z":1,"_nativeMadeProgress":true},"message":null,"terminal":false,"needsFollowup":false})"},
      {"progress must be true", R"({"result":{"data":{"z":1}},"madeProgress":1})",
       R"({"success":false,"error":null,"data":{"z":1},"message":null,"terminal":false,"needsFollowup":false})"},
  };
  for (const Row& row : rows) EXPECT_EQ(written(read_post_tool_result_reply(row.reply, sent)), row.kept) << row.name;
}

TEST(HookRecordsTest, ExecToolReplies) {
  struct Row {
    const char* name;
    const char* reply;
    const char* failure;  // null when a result comes back
  };
  // A missing result and a non-object result fail alike; ok false with an empty "error" keeps it
  // empty, a numeric one falls back to the fixed text, and ok false wins even over a valid result.
  const std::vector<Row> rows = {
      {"result", R"({"result":{"success":true}})", nullptr},
      {"result with ok true", R"({"ok":true,"result":{"success":true}})", nullptr},
      {"ok true without result", R"({"ok":true})", "tool result must be an object"},
      {"string result", R"({"result":"x"})", "tool result must be an object"},
      {"array result", R"({"result":[]})", "tool result must be an object"},
      {"ok false without error", R"({"ok":false})", "tool executor failed"},
      {"ok false with numeric error", R"({"ok":false,"error":1})", "tool executor failed"},
      {"ok false with empty error", R"({"ok":false,"error":""})", ""},
      {"ok false wins over result", R"({"ok":false,"error":"e","result":{"success":true}})", "e"},
  };
  for (const Row& row : rows) {
    auto outcome = read_exec_tool_reply(row.reply);
    if (row.failure == nullptr) {
      ASSERT_TRUE(outcome.has_value()) << row.name;
      EXPECT_TRUE(outcome->success) << row.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << row.name;
      EXPECT_EQ(outcome.error(), row.failure) << row.name;
    }
  }
  auto not_json = read_exec_tool_reply("");
  ASSERT_FALSE(not_json.has_value());
  // Non-JSON text reports the parser's error, which carries the position where parsing stopped.
  EXPECT_NE(not_json.error().find(" at line 1 column 1"), std::string::npos);
}

}  // namespace
}  // namespace orvanti::agent
