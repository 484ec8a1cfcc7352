// The tool phase of whole turns against fakes: batching, time-outs, duplicates, barriers,
// the results walk and its stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/engine/testing/fakes.h"
#include "agent_runtime/engine/tool_records.h"
#include "common/json/json.h"

namespace orvanti::agent {
namespace {

using ::testing::ElementsAre;
using namespace orvanti::agent::fakes;

// Compact text makes a whole-payload comparison exact, so key order and spacing both decide
// whether a check passes.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// A turn whose first reply asks for `calls` and whose second reply answers "done".
TurnHarness tool_turn(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::vector<StreamItem> items;
  // Each call's arguments hold its own id, so calls that share a tool name still get different
  // dedup keys and are never answered as duplicates.
  for (const auto& [id, name] : calls) items.push_back(tool_call_chunk(id, name, {{"id", id}}));
  TurnHarness t({reply(items), reply({text_chunk("done")})});
  t.context.tools = {json::Value::object({{"name", "t"}})};
  return t;
}

// Payload order is kept, so ElementsAre on the result also checks the order of the events.
std::vector<std::string> ids_of(const std::vector<json::Value>& payloads) {
  std::vector<std::string> out;
  for (const json::Value& p : payloads) out.push_back(p["id"].get<std::string>());
  return out;
}

std::vector<std::string> tool_kinds(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const EngineEvent& e : sink.events) {
    // rfind at position 0 is a prefix test, so tool_error events would be listed here too. Tagging
    // each kind with the call id lets one sequence show how starts and results interleave.
    if (e.kind.rfind("tool_", 0) == 0) out.push_back(e.kind + ":" + e.payload["id"].get<std::string>());
  }
  return out;
}

// The calls run in three batches: s1 and s2 together, then u alone because it is unsafe, then s3
// alone because it follows u.
TEST(ToolPhase, BatchesFollowTheConcurrencyAnswersAndStartBeforeAnyResult) {
  TurnHarness t = tool_turn({{"s1", "safe"}, {"s2", "safe"}, {"u", "unsafe"}, {"s3", "safe"}});
  t.executor->safe = [](const ToolCall& call) { return call.name == "safe"; };
  t.run();
  // s1 and u are each asked twice and s2 and s3 once. Any change in how neighbours are probed for
  // batching changes this exact list.
  EXPECT_THAT(t.executor->safe_questions, ElementsAre("s1", "s1", "s2", "u", "u", "s3"));
  EXPECT_THAT(t.executor->started, ElementsAre("s1", "s2", "u", "s3"));
  // All four starts come before the first result, even though u and s3 sit in later batches than
  // s1.
  EXPECT_THAT(tool_kinds(t.sink),
              ElementsAre("tool_call_start:s1", "tool_call_start:s2", "tool_call_start:u", "tool_call_start:s3",
                          "tool_call_result:s1", "tool_call_result:s2", "tool_call_result:u",
                          "tool_call_result:s3"));
  // Round 0: its start, four chunks, after the stream, one after each of the three batches,
  // one after each of the four results; round 1: its start, one chunk, after the stream.
  EXPECT_EQ(t.control->drains.size(), 1u + 4u + 1u + 3u + 4u + 1u + 1u + 1u);
}

// With parallel_tools off no call is asked about concurrency. With it on, each of the two calls is
// asked once and they still run one after the other.
TEST(ToolPhase, SequentialModeNeverAsksAndRunsEachCallAfterTheLastResult) {
  for (bool parallel_config : {false, true}) {
    TurnHarness t = tool_turn({{"a", "x"}, {"b", "y"}});
    t.context.config.parallel_tools = parallel_config;
    t.run();
    EXPECT_EQ(t.executor->safe_questions.size(), parallel_config ? 2u : 0u);
    // Both modes expect a strict start/result alternation, so b must not start before a's result
    // has been emitted.
    EXPECT_THAT(tool_kinds(t.sink), ElementsAre("tool_call_start:a", "tool_call_result:a", "tool_call_start:b",
                                                "tool_call_result:b"));
  }
}

TEST(ToolPhase, TimeOutsCutSlowCallsButNeverAskUserAndAReadyOutcomeWinsTheTie) {
  struct Row {
    const char* name;
    std::string tool;
    std::uint64_t duration;
    std::optional<std::uint64_t> timeout;
    bool timed_out;
    std::uint64_t reported_ms;
  };
  // For a cut call, durationMs reports the time-out rather than the tool's own duration. The match
  // on "ask_user" is case-sensitive, so "Ask_User" is cut. A duration equal to the time-out counts
  // as finishing in time. UINT64_MAX is treated as no time-out.
  const Row rows[] = {
      {"slow call cut", "slow", 5000, 1000, true, 1000},
      {"ask_user never cut", "ask_user", 5000, 1000, false, 5000},
      {"Ask_User is another name", "Ask_User", 5000, 1000, true, 1000},
      {"outcome at the deadline wins", "slow", 1000, 1000, false, 1000},
      {"zero time-out cuts at once", "slow", 10, 0, true, 0},
      {"time-out too large for the clock means none", "slow", 5000, UINT64_MAX, false, 5000},
      {"no time-out", "slow", 7000, std::nullopt, false, 7000},
  };
  for (const Row& row : rows) {
    for (bool parallel : {false, true}) {
      TurnHarness t = tool_turn({{"c", row.tool}});
      t.context.config.tool_timeout_ms = row.timeout;
      // The answer to `safe` decides whether the single call goes through the concurrency-safe
      // path or the sequential one, so every row is checked both ways.
      t.executor->safe = [&](const ToolCall&) { return parallel; };
      t.executor->duration_ms = [&](const ToolCall&) { return row.duration; };
      t.run();
      json::Value result = t.sink.only("tool_call_result");
      std::string label = std::string(row.name) + (parallel ? " (parallel)" : " (sequential)");
      EXPECT_EQ(result["success"], !row.timed_out) << label;
      EXPECT_EQ(result["durationMs"], row.reported_ms) << label;
      if (row.timed_out) {
        EXPECT_EQ(result["error"], "tool_timeout") << label;
        // The search text has a space after the colon, so the preview uses the spaced
        // serialization and not the compact one.
        EXPECT_NE(result["resultPreview"].get<std::string>().find("\"timeoutMs\": " + std::to_string(*row.timeout)),
                  std::string::npos)
            << label;
      }
    }
  }
}

TEST(ToolPhase, EachCallOfABatchHasItsOwnDeadline) {
  // The deadlines come out as fast 100 ms, slow cut at 2000 ms and mid 1500 ms. Run one after
  // another they would take 3600 ms, while the batch takes 2000 ms.
  TurnHarness t = tool_turn({{"fast", "t"}, {"slow", "t"}, {"mid", "t"}});
  t.context.config.tool_timeout_ms = 2000;
  t.executor->safe = [](const ToolCall&) { return true; };
  t.executor->duration_ms = [](const ToolCall& call) -> std::uint64_t {
    return call.id == "fast" ? 100 : call.id == "slow" ? 9000 : 1500;
  };
  t.run();
  std::vector<json::Value> results = t.sink.payloads("tool_call_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["durationMs"], 100);
  EXPECT_EQ(results[1]["error"], "tool_timeout");
  EXPECT_EQ(results[1]["durationMs"], 2000);
  EXPECT_EQ(results[2]["durationMs"], 1500);
  EXPECT_EQ(t.clock.elapsed_ms_since_start(), 2000u);  // the batch took as long as its longest deadline
}

// A failed call still reports its measured 700 ms, not 0. Its tool_error payload holds exactly id,
// name and error, in that order.
TEST(ToolPhase, FailedCallsInABatchReportTheirMeasuredDuration) {
  TurnHarness t = tool_turn({{"a", "t"}, {"b", "t"}});
  t.executor->safe = [](const ToolCall&) { return true; };
  t.executor->duration_ms = [](const ToolCall& call) -> std::uint64_t { return call.id == "a" ? 700 : 300; };
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    if (call.id == "a") return Unexpected{"disk full"};
    return ok_result();
  };
  t.run();
  std::vector<json::Value> results = t.sink.payloads("tool_call_result");
  EXPECT_EQ(results[0]["success"], false);
  EXPECT_EQ(results[0]["durationMs"], 700);
  EXPECT_EQ(results[0]["error"], "disk full");
  EXPECT_EQ(compact(t.sink.payloads("tool_error")[0]), R"({"id":"a","name":"t","error":"disk full"})");
}

TEST(ToolPhase, RepeatedCallsAreAnsweredAsDuplicatesAcrossRoundsAndWithinAResponse) {
  // r1 repeats r0 from the previous round with its keys in another order, and canonical keys make
  // the two identical. n1 and n2 have the same empty arguments, so n2 repeats n1 within the same
  // response.
  TurnHarness t({reply({tool_call_chunk("r0", "read", {{"p", 1}, {"q", 2}})}),
                 reply({tool_call_chunk("r1", "read", {{"q", 2}, {"p", 1}}), tool_call_chunk("x1", "ex"),
                        tool_call_chunk("x2", "ex"), tool_call_chunk("n1", "new"), tool_call_chunk("n2", "new")}),
                 reply({text_chunk("done")})});
  // The limit is raised so the two duplicate failures cannot trigger the too-many-errors stop.
  t.context.config.max_tool_errors = 10;
  // Calls named "ex" are exempt from dedup, so x1 and x2 both run even though they are identical.
  t.executor->exempt = [](const ToolCall& call) { return call.name == "ex"; };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("r0", "x1", "x2", "n1"));
  std::vector<json::Value> results = t.sink.payloads("tool_call_result");
  ASSERT_EQ(results.size(), 6u);
  // A duplicate is answered without running, so its durationMs is 0.
  EXPECT_EQ(results[1]["id"], "r1");
  EXPECT_EQ(results[1]["error"], "duplicate_call");
  EXPECT_EQ(results[1]["durationMs"], 0);
  EXPECT_EQ(results[5]["error"], "duplicate_call");
  // r1's failure is reset by the successful x1, so only n2's failure remains in the count.
  EXPECT_EQ(t.sink.payloads("completion")[1]["toolErrorCount"], 1);  // the last duplicate failed
  // Sequential duplicates still announce themselves.
  EXPECT_EQ(ids_of(t.sink.payloads("tool_call_start")).size(), 6u);
}

// With dedup off the host is never asked about exemption, and both identical read calls run.
TEST(ToolPhase, DedupOffNeverAsksTheHost) {
  TurnHarness t({reply({tool_call_chunk("a", "read"), tool_call_chunk("b", "read")}), reply({text_chunk("x")})});
  t.context.config.tool_dedup = false;
  t.run();
  EXPECT_TRUE(t.executor->exempt_questions.empty());
  EXPECT_EQ(t.executor->started.size(), 2u);
}

TEST(ToolPhase, TerminalResultEndsTheTurnAndSettlesTheRestSequential) {
  TurnHarness t = tool_turn({{"a", "t"}, {"fin", "finish"}, {"b", "t"}});
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    // Every result carries terminal_status, but only the call named "finish" is terminal. The
    // batch test below, whose data has no terminal_status, expects the status "completed" instead.
    ToolResult result = ok_result(json::Value::object({{"terminal_status", "handed_off"}}));
    result.terminal = call.name == "finish";
    return result;
  };
  std::vector<ChatMessage> history = t.run();
  // b never starts, and its tool_error carries the reason for the stop.
  EXPECT_THAT(t.executor->started, ElementsAre("a", "fin"));
  EXPECT_EQ(compact(t.sink.payloads("tool_error").back()),
            R"({"id":"b","name":"t","error":"terminal tool ended turn"})");
  json::Value stop = t.sink.payloads("completion").back();
  EXPECT_EQ(stop["status"], "handed_off");
  EXPECT_EQ(stop["reason"], "terminal tool ended turn");
  EXPECT_EQ(stop["finishReason"], "tool_calls");
  // The last history entry answers b with the terminal placeholder, so every call of the assistant
  // message gets a reply.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_NE(message_text(history[4]).find(kTerminalPlaceholder), std::string::npos);
  // No stage_complete event and only one provider request show that the turn ended without asking
  // the model again.
  EXPECT_EQ(t.sink.payloads("stage_complete").size(), 0u);
  EXPECT_EQ(t.provider->requests.size(), 1u);
}

TEST(ToolPhase, TerminalResultInABatchIsABarrierAndLaterBatchesNeverStart) {
  // fin and b form one safe batch and u follows it. Once fin ends the turn, u is never started.
  TurnHarness t = tool_turn({{"fin", "safe"}, {"b", "safe"}, {"u", "unsafe"}});
  t.executor->safe = [](const ToolCall& call) { return call.name == "safe"; };
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    ToolResult result = ok_result();
    result.terminal = call.id == "fin";
    return result;
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("fin", "b"));
  EXPECT_THAT(ids_of(t.sink.payloads("tool_call_start")), ElementsAre("fin", "b"));
  // "b" ran in the batch: folded in with the hook and counted; "u" has the barrier text.
  EXPECT_THAT(t.hooks->post_tool_names, ElementsAre("safe", "safe"));
  std::vector<json::Value> results = t.sink.payloads("tool_call_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["id"], "b");
  EXPECT_EQ(compact(t.sink.payloads("tool_error").back()), R"({"id":"u","name":"unsafe","error":"terminal tool ended turn"})");
  // u's message is the spaced serialization with no data key, only success and the barrier text.
  EXPECT_EQ(message_text(history.back()), R"({"success": false, "error": ")" + std::string(kBarrierPlaceholder) + "\"}");
  EXPECT_EQ(t.sink.payloads("completion").back()["status"], "completed");
}

// The "__approval_abort__:" prefix is stripped from the error: the event shows "user said no", and
// the stop reason adds "approval aborted: " in front.
TEST(ToolPhase, ApprovalAbortStopsTheWalkWithItsReason) {
  for (bool parallel : {false, true}) {
    TurnHarness t = tool_turn({{"a", "t"}, {"b", "t"}});
    t.executor->safe = [&](const ToolCall&) { return parallel; };
    t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
      if (call.id == "a") return Unexpected{"__approval_abort__:user said no"};
      return ok_result();
    };
    // A cancel reported with the abort: the approval abort's texts win.
    t.control->answer = [&t](int, bool) { return ControlPollResult{{}, !t.executor->started.empty(), false}; };
    std::vector<ChatMessage> history = t.run();
    std::vector<json::Value> errors = t.sink.payloads("tool_error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["error"], "user said no");
    json::Value stop = t.sink.payloads("completion").back();
    EXPECT_EQ(stop["status"], "failed");
    EXPECT_EQ(stop["reason"], "approval aborted: user said no");
    // In parallel mode b ran in the same batch as a. It reports "approval aborted", and the single
    // hook call is a's.
    if (parallel) {
      // "b" already ran; its real outcome is recorded, still without the hook.
      EXPECT_EQ(errors[1]["error"], "approval aborted");
      EXPECT_THAT(t.hooks->post_tool_names, ElementsAre("t"));
    } else {
      EXPECT_THAT(t.executor->started, ElementsAre("a"));
      EXPECT_EQ(errors[1]["error"], std::string(kApprovalAbortPlaceholder));
    }
    // Both modes leave the same four entries in the history, and the last history sync holds
    // exactly that history.
    EXPECT_EQ(history.size(), 4u);
    EXPECT_EQ(t.history_sync->syncs.back(), history);
  }
}

// With a limit of 2, a and b fail and bring the count to 2, so the stop happens before c starts.
TEST(ToolPhase, TooManyErrorsStopsAndStillAnswersEveryCall) {
  TurnHarness t = tool_turn({{"a", "t"}, {"b", "t"}, {"c", "t"}});
  t.context.config.max_tool_errors = 2;
  t.executor->run = [](const ToolCall&) -> ToolExecOutcome { return failed_result("nope"); };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("a", "b"));
  json::Value stop = t.sink.payloads("completion").back();
  EXPECT_EQ(stop["status"], "failed");
  EXPECT_EQ(stop["reason"], "too many consecutive tool errors");
  EXPECT_EQ(stop["confidence"], 0.9);
  EXPECT_EQ(stop["toolErrorCount"], 2);
  // The history stays a valid conversation: every call of the assistant message is answered.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[4].tool_call_id, "c");
  EXPECT_NE(message_text(history[4]).find(kTooManyErrorsPlaceholder), std::string::npos);
  EXPECT_EQ(t.history_sync->syncs.back(), history);
  // The hook was asked (blank text, redo budget left) and accepted.
  EXPECT_EQ(t.hooks->completion_requests.size(), 1u);
  EXPECT_EQ(t.hooks->completion_requests[0].reason, "terminal with no natural-language content");
  EXPECT_TRUE(t.hooks->completion_requests[0].had_tool_calls);
}

// With a limit of 1, a's failure stops the round. The hook answers with a narration, so the turn
// continues.
TEST(ToolPhase, TooManyErrorsWithNarrationGoesOnInWrapUp) {
  TurnHarness t = tool_turn({{"a", "t"}, {"b", "t"}});
  t.context.config.max_tool_errors = 1;
  t.executor->run = [](const ToolCall&) -> ToolExecOutcome { return failed_result("nope"); };
  t.hooks->on_before_completion = [](const BeforeCompletionRequest& request) -> CompletionDecision {
    if (request.status == "failed" && request.had_tool_calls) return CompletionNarrate{"try another way", "why"};
    return CompletionAccept{};
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("a"));
  std::vector<json::Value> completions = t.sink.payloads("completion");
  ASSERT_EQ(completions.size(), 2u);
  // The round end reports "executing" with the error count back at 0, although a failed.
  EXPECT_EQ(completions[0]["status"], "executing");
  EXPECT_EQ(completions[0]["toolErrorCount"], 0);
  EXPECT_EQ(compact(t.sink.only("hook_action")),
            R"({"hook":"before_completion","action":"narrate","reason":"why","round":0})");
  // assistant, tool a, tool b (placeholder), narration, final answer
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[4].role, "user");
  EXPECT_EQ(message_text(history[4]), "try another way");
  EXPECT_EQ(message_text(history[5]), "done");
}

// The poll right after a's result reports an interrupt, so b and c are skipped and the second
// reply still runs.
TEST(ToolPhase, InterruptSkipsTheRestAndTheRoundGoesOn) {
  TurnHarness t = tool_turn({{"a", "t"}, {"b", "t"}, {"c", "t"}});
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    if (call.id == "a") return failed_result("first fails");
    return ok_result();
  };
  t.control->answer = [&t](int, bool) {
    ControlPollResult r;
    r.interrupt = t.executor->started.size() == 1;  // the walk's poll after the first result
    return r;
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("a"));
  std::vector<json::Value> errors = t.sink.payloads("tool_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1]["error"], std::string(kInterruptPlaceholder));
  json::Value round_end = t.sink.payloads("completion")[0];
  EXPECT_EQ(round_end["status"], "executing");
  // a's failure is not carried into the round end's toolErrorCount.
  EXPECT_EQ(round_end["toolErrorCount"], 0);
  EXPECT_EQ(message_text(history.back()), "done");
}

// The cancel is reported once, at the poll after the {s1,s2} batch finishes. The walk's own later
// polls report nothing, so the cancel has to be kept until the walk acts on it.
TEST(ToolPhase, CancelAfterABatchIsKeptUntilTheWalkActsOnIt) {
  TurnHarness t = tool_turn({{"s1", "safe"}, {"s2", "safe"}, {"u", "unsafe"}});
  t.executor->safe = [](const ToolCall& call) { return call.name == "safe"; };
  bool reported = false;
  t.control->answer = [&](int, bool) {
    ControlPollResult r;
    // Only the poll right after the first batch reports it; the walk's polls do not.
    r.cancel = !reported && t.executor->started.size() == 2;
    reported = reported || r.cancel;
    return r;
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.executor->started, ElementsAre("s1", "s2"));
  json::Value stop = t.sink.payloads("completion").back();
  EXPECT_EQ(stop["status"], "cancelled");
  EXPECT_EQ(stop["finishReason"], "tool_calls");
  // The walk stops after folding in s1, so s2's outcome produces no result event. u never starts.
  EXPECT_EQ(t.sink.payloads("tool_call_result").size(), 1u);  // s1 only: the walk stopped after it
  EXPECT_EQ(t.provider->requests.size(), 1u);
  // Even when cancelled, the history keeps an answer for all three calls.
  EXPECT_EQ(history.size(), 5u);
}

TEST(ToolPhase, ImagesOfTheRoundFollowTheToolMessagesFirstFourOnly) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Five calls, one more than kMaxRoundImages, so c4's image is left out.
  for (int i = 0; i < 5; ++i) calls.push_back({"c" + std::to_string(i), "shot"});
  TurnHarness t = tool_turn(calls);
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    json::Value data = json::Value::object();
    // c1's path is an empty string, so its image gets no label. c0 has no path at all and is
    // labelled with the tool name "shot".
    if (call.id == "c1") data["path"] = "";
    if (call.id == "c2") data["path"] = "b.png";
    data["_image"] = json::Value::object({{"b64", "QUJD" + call.id}});
    return ok_result(std::move(data));
  };
  std::vector<ChatMessage> history = t.run();
  // The history holds one entry before the assistant message, then the five tool messages, the
  // image message and the final answer.
  ASSERT_EQ(history.size(), 9u);
  const ChatMessage& images = history[7];
  EXPECT_EQ(images.role, "user");
  // intro, then label + image for c0, image alone for c1 (empty path), label + image for c2, c3
  ASSERT_EQ(images.content.size(), 1u + 2u + 1u + 2u + 2u);
  EXPECT_EQ(std::get<TextPart>(images.content[0]).text, kImageMessageIntro);
  EXPECT_EQ(std::get<TextPart>(images.content[1]).text, "\nshot:");
  EXPECT_EQ(std::get<ImagePart>(images.content[2]).source, "QUJDc0");
  EXPECT_EQ(std::get<ImagePart>(images.content[3]).source, "QUJDc1");
  EXPECT_EQ(std::get<TextPart>(images.content[4]).text, "\nb.png:");
  // c0's tool message shows the marker in place of the "_image" data.
  EXPECT_NE(message_text(history[2]).find("\"pixels\": \"attached\""), std::string::npos);
}

TEST(ToolPhase, ProgressIsTheHooksSayAndCountsComeBeforeTheHook) {
  TurnHarness t = tool_turn({{"a", "t"}});
  t.executor->run = [](const ToolCall&) -> ToolExecOutcome { return failed_result("x"); };
  // The hook turns the failure into a success and replaces the data. "_nativeMadeProgress" is
  // dropped from the recorded result text, while the original error "x" stays.
  t.hooks->on_post_tool_result = [](ToolResult result, const ToolCall&) {
    result.success = true;
    result.data = json::Value::object({{"_nativeMadeProgress", false}, {"k", 1}});
    return result;
  };
  // With persist_tool_results on, the full "result" text appears in the event and can be compared
  // exactly.
  t.context.config.persist_tool_results = true;
  t.run();
  json::Value result = t.sink.only("tool_call_result");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["result"], R"({"success": true, "error": "x", "data": {"k": 1}})");
  // The failure counts because the count is taken from the executor's outcome before the hook
  // changes it.
  EXPECT_EQ(t.sink.payloads("completion")[0]["toolErrorCount"], 1);  // counted before the hook
  // The snapshot after the result counts the failure and not yet the call.
  bool seen = false;
  // Among all context snapshots, one must show the failure counted while tool_calls_used is still
  // 0.
  for (const auto& [snapshot, round] : t.context_sync->syncs) {
    if (snapshot.consecutive_tool_errors == 1 && snapshot.tool_calls_used == 0) seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace orvanti::agent
