// Whole turns against scripted fakes: the round order, the stops and the events they send.
#include "agent_runtime/engine/turn_loop.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/engine/testing/fakes.h"
#include "common/json/json.h"

namespace orvanti::agent {
namespace {

using ::testing::ElementsAre;
using namespace orvanti::agent::fakes;

// Writes a payload as compact JSON text, so a whole event can be checked as one exact string, key
// order included.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// One reply with no tool calls: the round streams it, accepts it as the final answer and ends the
// turn after a single request.
TEST(TurnLoop, PlainAnswerStreamsAndEndsWithTheAcceptedCompletion) {
  TurnHarness t({reply({text_chunk("Hel"), reasoning_chunk("think"), text_chunk("lo"), finish_chunk("stop")})});
  std::vector<ChatMessage> history = t.run();

  // Deltas are sent in chunk order, so content and reasoning interleave exactly as streamed; with
  // no tool calls there is no stage_complete between llm_response and completion.
  EXPECT_THAT(t.sink.kinds(), ElementsAre("stage_start", "llm_request", "content_delta", "reasoning_delta",
                                          "content_delta", "llm_response", "completion"));
  EXPECT_EQ(compact(t.sink.only("stage_start")), R"({"model":"fake-model-1","engine":"compiled"})");
  EXPECT_EQ(compact(t.sink.only("llm_request")), R"({"round":0,"attempt":1})");
  EXPECT_EQ(compact(t.sink.only("llm_response")),
            R"({"round":0,"attempt":1,"durationMs":0,"promptTokens":0,"cachedPromptTokens":0,"cancelled":false})");
  // textLength is 5 from "Hel" plus "lo", and the reasoning chunk does not count. Every usage
  // figure is zero because no chunk reported usage.
  EXPECT_EQ(compact(t.sink.only("completion")),
            R"({"round":0,"traceStepId":"round_0","finishReason":"stop","textLength":5,"toolCalls":[],)"
            R"("toolCallCount":0,"toolErrorCount":0,"status":"completed",)"
            R"("reason":"assistant produced final response with no pending tools","confidence":0.85,)"
            R"("usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cachedPromptTokens":0}})");

  // The starting transcript holds one message (the first history sync has size 1), so the accepted
  // answer is the second; its reasoning is kept apart from its text.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].role, "assistant");
  EXPECT_EQ(message_text(history[1]), "Hello");
  EXPECT_EQ(history[1].reasoning, "think");
  // No usage chunk arrived, so the context's usage stays unset rather than zero.
  EXPECT_FALSE(t.context.usage.has_value());

  ASSERT_EQ(t.provider->requests.size(), 1u);
  // This test gives the context no tools, so the request enables none and forces no tool choice.
  EXPECT_FALSE(t.provider->requests[0].tools_enabled);
  EXPECT_FALSE(t.provider->requests[0].tool_choice.has_value());
  // History syncs right after the request and before the accepted answer's completion.
  ASSERT_EQ(t.history_sync->syncs.size(), 2u);
  EXPECT_EQ(t.history_sync->syncs[0].size(), 1u);
  EXPECT_EQ(t.history_sync->syncs[1], history);
  // Six polls: the round start's, which drains, then one after each of the four chunks and one
  // after the stream ends, none of which drains.
  EXPECT_EQ(t.control->drains, (std::vector<bool>{true, false, false, false, false, false}));
  // The provider stream is closed by the time the turn returns.
  EXPECT_EQ(t.provider->open_streams, 0);
}

// Whitespace-only text counts as no answer: the turn fails and nothing is appended to the
// transcript.
TEST(TurnLoop, EmptyAnswerFailsWithoutAnAssistantMessage) {
  TurnHarness t({reply({text_chunk(" \n")})});
  std::vector<ChatMessage> history = t.run();
  json::Value completion = t.sink.only("completion");
  EXPECT_EQ(completion["status"], "failed");
  EXPECT_EQ(completion["reason"], "no tool calls and no final response");
  EXPECT_EQ(completion["confidence"], 0.75);
  // textLength measures the raw text, so " \n" counts 2 even though it is blank.
  EXPECT_EQ(completion["textLength"], 2);
  EXPECT_EQ(history.size(), 1u);
}

// One round with two calls and scattered reasoning details, then a text-only round that ends the
// turn.
TEST(TurnLoop, ToolRoundThenAnswerNumbersTheRounds) {
  json::Value details = json::Value::array({1, 2});
  StreamChunk with_details;
  with_details.reasoning_details = details;
  StreamChunk with_object;
  with_object.reasoning_details = json::Value::object({{"k", "v"}});
  StreamChunk with_empty;
  with_empty.reasoning_details = json::Value::array();
  // Both calls use id "c1"; the second chunk carries no arguments, so the executor below fails it.
  // Reasoning details arrive as [1,2], then [], then {"k":"v"}.
  TurnHarness t({reply({reasoning_chunk("plan"), with_details, tool_call_chunk("c1", "read", {{"path", "a"}}),
                        with_empty, tool_call_chunk("c1", "read"), with_object}),
                 reply({text_chunk("done")})});
  t.context.tools = {json::Value::object({{"name", "read"}})};
  t.executor->run = [](const ToolCall& call) -> ToolExecOutcome {
    // Only the second "c1" call has empty arguments, giving one failed and one successful call.
    if (call.arguments.empty()) return Unexpected{"boom"};
    return ok_result(json::Value::object({{"text", "A"}}));
  };
  std::vector<ChatMessage> history = t.run();

  // Each call gets tool_call_start and tool_call_result, and the failing one also sends tool_error
  // between them. The tool round ends with stage_complete and an "executing" completion before
  // round 1 sends its request.
  EXPECT_THAT(t.sink.kinds(),
              ElementsAre("stage_start", "llm_request", "reasoning_delta", "llm_response", "tool_call_start",
                          "tool_call_result", "tool_call_start", "tool_error", "tool_call_result", "stage_complete",
                          "completion", "llm_request", "content_delta", "llm_response", "completion"));
  std::vector<json::Value> completions = t.sink.payloads("completion");
  EXPECT_EQ(completions[0]["status"], "executing");
  EXPECT_EQ(completions[0]["reason"], "tool observations were produced; continue");
  EXPECT_EQ(completions[0]["confidence"], 0.7);
  EXPECT_EQ(completions[0]["finishReason"], "tool_calls");
  EXPECT_EQ(compact(completions[0]["toolCalls"]), R"(["read","read"])");
  // One of the two calls failed; consecutiveToolErrors is also 1 because the failure was the
  // round's last call.
  EXPECT_EQ(completions[0]["toolErrorCount"], 1);
  EXPECT_EQ(completions[1]["round"], 1);
  EXPECT_EQ(completions[1]["traceStepId"], "round_1");
  json::Value stage = t.sink.only("stage_complete");
  EXPECT_EQ(compact(stage), R"({"round":0,"toolCallCount":2,"consecutiveToolErrors":1,"promptTokens":0,)"
                            R"("cachedPromptTokens":0,"cacheCreationTokens":0,"elapsedMs":0})");

  ASSERT_EQ(history.size(), 5u);
  // History: starting message, the tool-calling assistant, one tool message per call and the final
  // answer, 1+1+2+1 = 5.
  const ChatMessage& assistant = history[1];
  EXPECT_EQ(message_text(assistant), "");
  ASSERT_EQ(assistant.content.size(), 1u);  // one empty text part
  ASSERT_EQ(assistant.tool_calls.size(), 2u);  // same id twice: two calls, never merged
  EXPECT_EQ(assistant.reasoning, "plan");
  // Arrays are spread element by element and the empty one adds nothing, while the object is
  // appended whole: [1,2] then [] then {"k":"v"} gives [1,2,{"k":"v"}].
  EXPECT_EQ(compact(*assistant.reasoning_details), R"([1,2,{"k":"v"}])");
  EXPECT_EQ(history[2].role, "tool");
  EXPECT_EQ(history[3].role, "tool");
  EXPECT_EQ(message_text(history[4]), "done");

  ASSERT_EQ(t.provider->requests.size(), 2u);
  EXPECT_TRUE(t.provider->requests[0].tools_enabled);
  // The second request sees the first four messages: the start, the assistant and both tool
  // results.
  EXPECT_EQ(t.provider->requests[1].transcript.size(), 4u);
}

// Two usage reports arrive in round 0 and none in round 1.
TEST(TurnLoop, UsageReportsAccumulateAcrossChunksAndRounds) {
  TurnHarness t({reply({usage_chunk(100, 10, 110, 30, 4), tool_call_chunk("c", "t"), usage_chunk(50, 5, 55, 20, 2)}),
                 reply({text_chunk("ok")})});
  t.run();

  ASSERT_TRUE(t.context.usage.has_value());
  // Prompt, completion and total add up across reports (100+50, 10+5, 110+55), while the two cache
  // figures take the latest report's values, 20 and 2 rather than 50 and 6.
  EXPECT_EQ(*t.context.usage, (TokenUsage{150, 15, 165, 20, 2}));
  json::Value last = t.sink.payloads("completion").back();
  // The completion's usage carries four figures and leaves out the fifth.
  EXPECT_EQ(compact(last["usage"]),
            R"({"promptTokens":150,"completionTokens":15,"totalTokens":165,"cachedPromptTokens":20})");
  // The second response reported nothing: its llm_response repeats the turn's last figures.
  std::vector<json::Value> responses = t.sink.payloads("llm_response");
  EXPECT_EQ(responses[1]["promptTokens"], 50);
  EXPECT_EQ(responses[1]["cachedPromptTokens"], 20);

  // One snapshot per round start, one per usage report (tool results come with the tool phase).
  std::vector<std::uint32_t> rounds;
  for (const auto& [snapshot, round] : t.context_sync->syncs) rounds.push_back(round);
  ASSERT_GE(t.context_sync->syncs.size(), 4u);
  EXPECT_EQ(rounds.front(), 0u);
  // The first report's snapshot: 100 prompt tokens, seen when the transcript held only the
  // starting message.
  EXPECT_EQ(t.context_sync->syncs[1].first.last_prompt_tokens, 100);
  EXPECT_EQ(t.context_sync->syncs[1].first.last_prompt_transcript_len, 1u);
  // By the second report the accumulated prompt tokens reach 100 + 50 = 150.
  EXPECT_EQ(t.context_sync->syncs[2].first.accumulated_prompt_tokens, 150);
  // The last sync belongs to round 1, the answer round.
  EXPECT_EQ(t.context_sync->syncs.back().second, 1u);
}

// Sums wrap around in two's complement instead of saturating or failing: kMax + 1 becomes the
// minimum int64.
TEST(TurnLoop, HostCountsNearTheLimitsWrapInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TurnHarness t({reply({usage_chunk(kMax, kMax, kMax), usage_chunk(1, 1, 1), text_chunk("x")})});
  t.run();
  ASSERT_TRUE(t.context.usage.has_value());
  EXPECT_EQ(t.context.usage->prompt_tokens, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(t.context.usage->total_tokens, 0);  // min + min wraps to 0
}

TEST(TurnLoop, TokenBudgetStopsOnTheReportThatPassesItWithCachedWeight) {
  TurnHarness t({reply({usage_chunk(1000, 0, 1000, 800), tool_call_chunk("c", "t")}),
                 reply({text_chunk("partial"), usage_chunk(300, 0, 300), text_chunk(" never")})});
  TurnBudget budget;
  // 579 sits one below the 580 that the two reports add up to, so the second report passes the
  // limit by exactly one. Zero leaves the step and tool-call limits out of play here.
  budget.max_tokens = 579;
  budget.max_steps = 0;
  budget.max_tool_calls = 0;
  budget.cached_token_weight = 0.1;
  t.context.config.budget = budget;
  t.context.tools = {json::Value::object()};
  std::vector<ChatMessage> history = t.run();

  // 280 charged for the first response (1000 - 800 + 80); the second brings the total to
  // 580, one past the limit: the stream stops at once and the rest is never read.
  std::vector<std::string> kinds = t.sink.kinds();
  ASSERT_GE(kinds.size(), 3u);
  // The stop sends budget_exhausted and its completion before the interrupted response's
  // llm_response.
  EXPECT_THAT(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              ElementsAre("budget_exhausted", "completion", "llm_response"));
  EXPECT_EQ(compact(t.sink.only("budget_exhausted")), R"({"budget":"tokens","used":580})");
  json::Value stop = t.sink.payloads("completion").back();
  EXPECT_EQ(stop["status"], "budget_exhausted");
  EXPECT_EQ(stop["reason"], "token budget exceeded");
  EXPECT_EQ(stop["confidence"], 1.0);
  // The stop reports round 1, the round whose report passed the limit.
  EXPECT_EQ(stop["round"], 1);
  // Text streamed before the report that passed the limit is kept as the last assistant message.
  EXPECT_EQ(message_text(history.back()), "partial");
  // Only "partial" sent a delta: the first reply had no text and the stream stops before " never".
  EXPECT_EQ(t.sink.payloads("content_delta").size(), 1u);
}

// A single reply within a 100-token limit: no budget event is sent and the answer completes
// normally.
TEST(TurnLoop, ExactBudgetAndNoBudgetLetTheTurnFinish) {
  TurnHarness t({reply({usage_chunk(0, 0, 100), text_chunk("x")})});
  TurnBudget budget;
  budget.max_tokens = 100;
  budget.max_steps = 0;
  budget.max_tool_calls = 0;
  t.context.config.budget = budget;
  t.run();
  EXPECT_EQ(t.sink.payloads("budget_exhausted").size(), 0u);
  EXPECT_EQ(t.sink.only("completion")["status"], "completed");
}

// A step limit of -1 trips at the first usage report even with 0 tokens used, and the event still
// names the token budget.
TEST(TurnLoop, NegativeStepLimitTripsAtTheFirstReportNamingTokens) {
  TurnHarness t({reply({usage_chunk(0, 0, 0), text_chunk("x")})});
  TurnBudget budget;
  budget.max_tokens = 1000;
  budget.max_steps = -1;
  t.context.config.budget = budget;
  t.run();
  EXPECT_EQ(compact(t.sink.only("budget_exhausted")), R"({"budget":"tokens","used":0})");
  EXPECT_EQ(t.sink.only("completion")["reason"], "token budget exceeded");
}

// Each row gives max_rounds, how many requests run before the guard stops the turn, and the round
// its completion reports.
TEST(TurnLoop, RunawayGuardReportsThePreviousRound) {
  struct Row {
    std::uint32_t max_rounds;
    std::size_t requests;
    int completion_round;
  };
  // With max_rounds 2 the guard stops after two requests and reports round 1; with 0 no request
  // runs and round 0 is reported; with 1 one request runs and round 0 is reported. So the reported
  // round is the one before the guard, never below 0.
  for (const Row& row : {Row{2, 2, 1}, Row{0, 0, 0}, Row{1, 1, 0}}) {
    TurnHarness t;
    // Three tool-call replies, more than any row allows, so only the guard ends each turn.
    for (int i = 0; i < 3; ++i) t.provider->script.push_back(reply({tool_call_chunk("c" + std::to_string(i), "t")}));
    t.context.config.max_rounds = row.max_rounds;
    t.run();
    EXPECT_EQ(t.provider->requests.size(), row.requests) << row.max_rounds;
    EXPECT_EQ(compact(t.sink.only("budget_exhausted")),
              R"({"budget":"rounds","rounds":)" + std::to_string(row.max_rounds) + "}");
    json::Value stop = t.sink.payloads("completion").back();
    EXPECT_EQ(stop["round"], row.completion_round) << row.max_rounds;
    EXPECT_EQ(stop["traceStepId"], "round_" + std::to_string(row.completion_round));
    EXPECT_EQ(stop["status"], "budget_exhausted");
    EXPECT_EQ(stop["finishReason"], "tool_calls");
    EXPECT_EQ(stop["reason"], "reached maxRounds=" + std::to_string(row.max_rounds) + " runaway guard");
    // Tool-call-only replies carry no text, and the finish reason is tool_calls even when no
    // request ran.
    EXPECT_EQ(stop["textLength"], 0);
  }
}

// The round-start poll returns two steers and a cancel: the steers become user messages, then the
// cancel ends the turn before any request.
TEST(TurnLoop, RoundStartSteersEnterTheTranscriptAndCancelStops) {
  TurnHarness t({reply({text_chunk("x")})});
  t.control->replies.push_back(ControlPollResult{{"first", "second"}, true, false});
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.sink.kinds(), ElementsAre("stage_start", "steer", "steer", "completion"));
  EXPECT_EQ(compact(t.sink.payloads("steer")[1]), R"({"content":"second","round":0})");
  json::Value stop = t.sink.only("completion");
  EXPECT_EQ(stop["finishReason"], "cancelled");
  EXPECT_EQ(stop["status"], "cancelled");
  EXPECT_EQ(stop["reason"], "cancelled by host request");
  // The starting message plus the two steers.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(message_text(history[2]), "second");
  EXPECT_TRUE(t.provider->requests.empty());
}

// A cancel seen mid-stream keeps the partial text as an assistant message only if no tool call had
// arrived, and no call is executed either way.
TEST(TurnLoop, CancelDuringTheStreamKeepsPartialTextOnlyWithoutCalls) {
  for (bool with_call : {false, true}) {
    std::vector<StreamItem> items = {text_chunk("part")};
    if (with_call) items.push_back(tool_call_chunk("c", "t"));
    items.push_back(text_chunk("unread"));
    TurnHarness t({reply(items)});
    t.control->answer = [&](int index, bool) {
      ControlPollResult r;
      // Poll 0 is the round start and poll i follows chunk i, so index size-1 is the poll after
      // the chunk just before "unread": after "part" (size 2) or after the tool call (size 3).
      r.cancel = index == static_cast<int>(items.size()) - 1;  // after the last chunk before "unread"
      return r;
    };
    std::vector<ChatMessage> history = t.run();
    EXPECT_EQ(t.sink.only("llm_response")["cancelled"], true);
    json::Value stop = t.sink.only("completion");
    EXPECT_EQ(stop["status"], "cancelled");
    EXPECT_EQ(stop["toolCallCount"], with_call ? 1 : 0);
    // With a call the partial text is dropped and the history stays at the starting message.
    EXPECT_EQ(history.size(), with_call ? 1u : 2u);
    // The host's last history sync matches the final transcript.
    EXPECT_EQ(t.history_sync->syncs.back(), history);
    EXPECT_EQ(t.executor->started.size(), 0u);
  }
}

// The stream finished, so llm_response reports no cancel, but the poll after the stream still ends
// the turn cancelled; the answer text is already in the transcript.
TEST(TurnLoop, CancelSeenRightAfterTheStreamStopsBeforeTheAnswerIsAccepted) {
  TurnHarness t({reply({text_chunk("answer")})});
  t.control->answer = [](int index, bool) {
    ControlPollResult r;
    r.cancel = index == 2;  // 0: round start, 1: after the chunk, 2: after the stream
    return r;
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_EQ(t.sink.only("llm_response")["cancelled"], false);
  EXPECT_EQ(t.sink.only("completion")["status"], "cancelled");
  EXPECT_EQ(message_text(history.back()), "answer");
}

// An error item follows "par": the response event carries the error text and kind instead of token
// figures.
TEST(TurnLoop, StreamErrorWithoutRetryEndsTheTurnFailed) {
  ProviderError error;
  error.message = "overloaded";
  error.kind = ProviderErrorKind::server;
  error.status_code = 503;
  TurnHarness t({reply({text_chunk("par"), error})});
  std::vector<ChatMessage> history = t.run();
  std::vector<json::Value> responses = t.sink.payloads("llm_response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(compact(responses[0]),
            R"({"round":0,"attempt":1,"durationMs":0,"error":"overloaded","errorKind":"server"})");
  json::Value stop = t.sink.only("completion");
  EXPECT_EQ(stop["status"], "failed");
  EXPECT_EQ(stop["reason"], "overloaded");  // a give-up without a reason of its own
  EXPECT_EQ(stop["confidence"], 0.9);
  // The partial "par" is counted and kept as the last message.
  EXPECT_EQ(stop["textLength"], 3);
  EXPECT_EQ(message_text(history.back()), "par");
  // The stream is closed even when it ended in an error.
  EXPECT_EQ(t.provider->open_streams, 0);
}

}  // namespace
}  // namespace orvanti::agent
