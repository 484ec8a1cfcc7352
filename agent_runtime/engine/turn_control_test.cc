// Whole turns against fakes for the host's hand on a turn: stream deadlines, cuts and
// ticks, provider failures and retries, completion acceptance, the pre-step hook and wrap-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/engine/testing/fakes.h"
#include "agent_runtime/engine/text_measure.h"
#include "common/json/json.h"

namespace orvanti::agent {
namespace {

using ::testing::ElementsAre;
using namespace orvanti::agent::fakes;

// Compact JSON text lets each payload check compare a whole event object against one literal
// string.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Pairs a delay in milliseconds with each scripted stream item, in order; in the first test three
// 20 ms delays put the third chunk 60 ms after the request.
ScriptedResponse timed_reply(std::vector<std::pair<std::uint64_t, StreamItem>> items) {
  ScriptedResponse response;
  for (auto& [delay, item] : items) response.items.push_back(ScriptedItem{std::move(item), delay});
  return response;
}

// The kind is always rate_limit, so error events built from these report "rate_limit" as errorKind
// or kind.
ProviderError provider_error(std::string message) {
  ProviderError error;
  error.message = std::move(message);
  error.kind = ProviderErrorKind::rate_limit;
  return error;
}

// A notice is recognised only by this prefix at position 0; rfind starting at 0 checks the prefix
// and nothing later in the text.
bool is_notice(const ChatMessage& m) { return message_text(m).rfind("[system notice] ", 0) == 0; }

// ---- stream deadlines, cuts and ticks -------------------------------------------------------

TEST(StreamCuts, SoftDeadlineCutsAtTheFirstCheckPastItAndOpensWrapUp) {
  // Two replies: the first is cut by the soft deadline, the second answers the wrap-up round.
  TurnHarness t({timed_reply({{20, text_chunk("a")}, {20, text_chunk("b")}, {20, text_chunk("c")},
                              {20, text_chunk("never")}}),
                 reply({text_chunk("final")})});
  // The elapsed 1050 ms in the expected payload is the 990 ms spent in the first pre-step call
  // plus the three 20 ms chunk delays.
  t.context.config.soft_timeout_ms = 1000;
  // One tool definition enables tools for round 0, so the false tools_enabled on round 1 shows
  // that wrap-up dropped them.
  t.context.tools = {json::Value::object()};
  // The hook runs on every round; only its first call moves the clock.
  t.hooks->on_pre_step = [&](const std::vector<ChatMessage>&) -> PreStepOutcome {
    if (t.hooks->pre_step_calls == 1) t.clock.advance_ms(990);  // 990 ms spent before the stream opens
    return PreStepReply{};
  };
  std::vector<ChatMessage> history = t.run();

  // The deadline is 50 ms after the request started: the chunk arriving at 60 ms is the
  // first checked past it. Its text is kept; the fourth chunk is never read.
  EXPECT_EQ(compact(t.sink.payloads("soft_timeout")[0]), R"({"round":0,"elapsedMs":1050,"softTimeoutMs":1000})");
  EXPECT_EQ(t.sink.payloads("content_delta").size(), 4u);  // a, b, c, then round 1's "final"
  // Four messages: the opening user message, the kept "abc", the wrap-up notice and round 1's
  // answer.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(message_text(history[1]), "abc");
  EXPECT_TRUE(is_notice(history[2]));
  EXPECT_EQ(count_chars(message_text(history[2])), 157u);  // the no-tools notice
  EXPECT_EQ(message_text(history[3]), "final");
  // No completion for the cut round; round 1 runs without tools and is accepted unasked.
  std::vector<json::Value> completions = t.sink.payloads("completion");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["round"], 1);
  // Round 1 is the wrap-up round, sent with tools off.
  EXPECT_FALSE(t.provider->requests[1].tools_enabled);
  EXPECT_TRUE(t.hooks->completion_requests.empty());
}

// Each row runs a fresh turn whose first reply ends on a chunk carrying the finish reason under
// test.
TEST(StreamCuts, MarkersCutTheStreamAndDiscardTheirChunk) {
  struct Row {
    const char* name;
    std::string finish;
    const char* expect;  // "soft", "wrap", "idle" or "none"
  };
  // The wrap marker must match exactly, since a trailing "x" makes it an ordinary finish reason,
  // while the idle marker is a prefix followed by its own fields.
  const Row rows[] = {
      {"soft marker", "__soft_timeout_cut__", "soft"},
      {"wrap marker", "__wrap_stream_cut__", "wrap"},
      {"wrap marker with a tail is no marker", "__wrap_stream_cut__x", "none"},
      {"idle prefix", "__idle_stream_cut__:chars:1200:5000", "idle"},
      {"ordinary finish reason", "stop", "none"},
  };
  for (const Row& row : rows) {
    StreamChunk marker;
    marker.finish_reason = row.finish;
    // The marker chunk's own text: a recognised marker discards it, while an ordinary finish
    // reason keeps it, giving "keptgone".
    marker.content_delta = "gone";
    // The second reply is only requested when a cut moves the turn on to round 1.
    TurnHarness t({reply({text_chunk("kept"), marker}), reply({text_chunk("next")})});
    std::vector<ChatMessage> history = t.run();
    const std::string expect = row.expect;
    // "kept", then either the next round's "next" or, with no marker, the chunk's own text.
    EXPECT_EQ(t.sink.payloads("content_delta").size(), 2u) << row.name;
    if (expect == "none") {
      EXPECT_EQ(t.provider->requests.size(), 1u) << row.name;
      EXPECT_EQ(message_text(history.back()), "keptgone") << row.name;
      continue;
    }
    EXPECT_EQ(t.provider->requests.size(), 2u) << row.name;  // the cut moved on to round 1
    EXPECT_EQ(t.sink.payloads("llm_request")[1]["round"], 1) << row.name;
    // An idle cut puts its notice before the kept text; the others keep the text alone.
    EXPECT_EQ(message_text(history[expect == "idle" ? 2 : 1]), "kept") << row.name;
    if (expect == "soft") {
      // A soft marker cuts even with no soft timeout configured: softTimeoutMs is null and
      // elapsedMs is 0 because the fake clock never moves.
      EXPECT_EQ(compact(t.sink.only("soft_timeout")), R"({"round":0,"elapsedMs":0,"softTimeoutMs":null})");
    } else {
      EXPECT_TRUE(t.sink.payloads("soft_timeout").empty()) << row.name;
    }
    if (expect == "idle") {
      // The marker fields "chars:1200:5000" become trigger "chars", chars 1200 and staleChars
      // 5000.
      EXPECT_EQ(compact(t.sink.only("hook_action")),
                R"({"hook":"stream","action":"idle_stream_cut","trigger":"chars","chars":1200,"staleChars":5000,)"
                R"("round":0})");
    }
  }
}

// Rows give the text after the idle prefix and the trigger, chars and staleChars it must yield.
TEST(StreamCuts, IdleMarkerNumbersReadAsZeroWhenMalformed) {
  struct Row {
    std::string rest;
    std::string trigger;
    std::uint64_t chars, stale;
  };
  // Worked cases: a sign of "-" reads as 0 but "+7" reads as 7; UINT64_MAX reads exactly while one
  // more overflows to 0; an empty field is 0 and a fourth field is ignored; an empty rest gives an
  // empty trigger.
  const Row rows[] = {
      {"x", "x", 0, 0},
      {"x:-5:+7", "x", 0, 7},
      {"t:18446744073709551615:18446744073709551616", "t", UINT64_MAX, 0},
      {"t::3:9", "t", 0, 3},
      {"", "", 0, 0},
  };
  for (const Row& row : rows) {
    TurnHarness t({reply({finish_chunk("__idle_stream_cut__:" + row.rest)})});
    t.run();
    json::Value action = t.sink.only("hook_action");
    EXPECT_EQ(action["trigger"], row.trigger) << row.rest;
    EXPECT_EQ(action["chars"], row.chars) << row.rest;
    EXPECT_EQ(action["staleChars"], row.stale) << row.rest;
  }
}

// With a 10-character limit, round 0 is cut when "789012" brings its text to 12 characters, so
// "unread" is never pulled.
TEST(StreamCuts, EngineIdleCutsAddTheNoticeOnceAndTheSecondOpensWrapUp) {
  TurnHarness t({reply({text_chunk("123456"), text_chunk("789012"), text_chunk("unread")}),
                 reply({text_chunk("abcdef"), text_chunk("ghijkl")})});
  t.context.config.idle_stream_max_chars = 10;
  std::vector<ChatMessage> history = t.run();
  std::vector<json::Value> cuts = t.sink.payloads("hook_action");
  ASSERT_EQ(cuts.size(), 2u);
  // The first cut reports chars 12 and staleChars 12, since nothing before it counted as progress.
  EXPECT_EQ(compact(cuts[0]), R"({"hook":"stream","action":"idle_stream_cut","trigger":"chars","chars":12,)"
                              R"("staleChars":12,"round":0})");
  // The first cut kept its text and moved on; its 12 characters count as stale in the next.
  EXPECT_EQ(cuts[1]["staleChars"], 24);
  // Round 1 is cut at 12 characters as well, and the stale count 24 is round 0's 12 plus its own
  // 12.
  EXPECT_EQ(cuts[1]["round"], 1);
  EXPECT_EQ(t.sink.payloads("soft_timeout").size(), 1u);
  // The second cut finished the round with its text as the final answer, unasked in wrap-up.
  EXPECT_EQ(t.sink.only("completion")["status"], "completed");
  std::vector<std::string> texts;
  // Cutting to 40 characters compares notices by their opening only; shorter texts come through
  // whole.
  for (const ChatMessage& m : history) texts.push_back(message_text(m).substr(0, 40));
  EXPECT_THAT(texts, ElementsAre("hi", "[system notice] The previous reply was c", "123456789012",
                                 "[system notice] The time budget for this", "abcdefghijkl"));
}

// Gaps of 400 and 300 ms count as active time, while the 5000 ms gap exceeds the 1000 ms reasoning
// gap and is left out, so the 700 ms limit is reached at the third chunk after three characters.
TEST(StreamCuts, ActiveTimeCountsOnlyShortGapsAndAToolCallStopsIdleChecks) {
  TurnHarness t({timed_reply({{400, text_chunk("a")}, {5000, text_chunk("b")}, {300, text_chunk("c")}}),
                 reply({text_chunk("x")})});
  t.context.config.idle_reasoning_gap_ms = 1000;
  t.context.config.idle_stream_timeout_ms = 700;
  t.run();
  json::Value cut = t.sink.only("hook_action");
  EXPECT_EQ(cut["trigger"], "active_ms");
  EXPECT_EQ(cut["chars"], 3);

  // A tool call arrives first, so the 50 following characters pass the 10-character limit without
  // an idle cut.
  TurnHarness calls({reply({tool_call_chunk("c", "t"), text_chunk(std::string(50, 'x'))}), reply({text_chunk("ok")})});
  calls.context.config.idle_stream_max_chars = 10;
  calls.run();
  EXPECT_TRUE(calls.sink.payloads("hook_action").empty());
}

TEST(StreamCuts, NoProgressTriggerResetsTheStaleCount) {
  // With a limit of 6, "abcd" gives 4 stale characters and "efgh" brings the count to 8, which
  // triggers the no_progress cut.
  TurnHarness t({reply({text_chunk("abcd"), text_chunk("efgh")}), reply({text_chunk("done")})});
  t.context.config.reasoning_without_progress_chars = 6;
  t.run();
  json::Value cut = t.sink.only("hook_action");
  EXPECT_EQ(cut["trigger"], "no_progress");
  EXPECT_EQ(cut["staleChars"], 8);
  // Blank-free text on the first cut moves on; the next round starts from 0 stale chars.
  EXPECT_EQ(t.context_sync->syncs.back().first.reasoning_since_progress, 0u);
}

TEST(StreamCuts, ExpiredTickPollsTheHostAndCanCancelOrCut) {
  {
    // The coin puts the tick first and 60 ms pass before it is checked: the tick's poll
    // sees the cancel before any frame is read.
    TurnHarness t({reply({text_chunk("never")})});
    // The fake coin comes up true whenever nothing is scripted, and each flip moves the clock 60
    // ms.
    t.random.fallback = true;
    t.random.on_flip = [&] { t.clock.advance_ms(60); };
    // Poll index 0 is the round start, so the cancel answers the tick's poll, the first one after
    // it.
    t.control->answer = [](int index, bool) { return ControlPollResult{{}, index == 1, false}; };
    t.run();
    // No frame was pulled, yet an llm_response is still emitted, marked as cancelled.
    EXPECT_EQ(t.provider->pulls, 0);
    EXPECT_EQ(t.sink.only("llm_response")["cancelled"], true);
    EXPECT_EQ(t.sink.only("completion")["status"], "cancelled");
  }
  {
    // A soft deadline of 50 ms: the expired tick cuts the stream without a chunk.
    TurnHarness t({reply({text_chunk("never")}), reply({text_chunk("x")})});
    t.context.config.soft_timeout_ms = 50;
    // One scripted flip puts the tick first; the clock moves only while the first request is open,
    // so round 1 streams normally.
    t.random.script = {true};
    t.random.on_flip = [&] {
      if (t.provider->requests.size() == 1) t.clock.advance_ms(60);
    };
    t.run();
    EXPECT_EQ(t.sink.payloads("soft_timeout").size(), 1u);
    EXPECT_EQ(t.sink.payloads("llm_request")[1]["round"], 1);
  }
  {
    // The same expired tick with the coin putting the stream first: the frame is read.
    TurnHarness t({reply({text_chunk("read")})});
    t.random.fallback = false;
    t.random.on_flip = [&] { t.clock.advance_ms(60); };
    t.run();
    EXPECT_EQ(t.sink.payloads("content_delta").size(), 1u);
    // Three polls: the round start, the one chunk read, and the one after the stream.
    EXPECT_EQ(t.control->drains.size(), 3u);  // round start, the chunk, after the stream
  }
}

// ---- provider failures and the request-error hook ------------------------------------------

TEST(RequestErrors, RetryRewritesWaitsInPolledSlicesAndRestarts) {
  // Round 0 streams "partial" and then fails mid-stream; round 0's second attempt answers.
  TurnHarness t({reply({text_chunk("partial"), provider_error("slow down")}), reply({text_chunk("answer")})});
  t.hooks->on_error = [](const ProviderError&, std::uint32_t) -> RequestErrorDecision {
    // Fields are the reason, a replacement transcript and the delay in ms; the empty reason makes
    // the hook_action report the error message, and the replacement sets compacted to true.
    return RequestErrorRetry{"", std::vector<ChatMessage>{make_text_message("user", "compacted")}, 120};
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_THAT(t.sink.kinds(),
              ElementsAre("stage_start", "llm_request", "content_delta", "llm_response", "hook_action",
                          "stream_restart", "llm_request", "content_delta", "llm_response", "completion"));
  EXPECT_EQ(compact(t.sink.payloads("llm_response")[0]),
            R"({"round":0,"attempt":1,"durationMs":0,"error":"slow down","errorKind":"rate_limit"})");
  EXPECT_EQ(compact(t.sink.only("hook_action")), R"({"hook":"on_request_error","action":"retry",)"
                                                 R"("reason":"slow down","delayMs":120,"compacted":true,"round":0})");
  EXPECT_EQ(compact(t.sink.only("stream_restart")), R"({"reason":"retry","round":0,"attempt":1})");
  EXPECT_EQ(t.sink.payloads("llm_request")[1]["attempt"], 2);
  // The 120 ms wait is slept in slices of at most 50 ms: 50, 50, then the remaining 20.
  EXPECT_EQ(t.clock.sleeps_ms, (std::vector<std::uint64_t>{50, 50, 20}));
  // Polls: round start, the chunk, four before and between the wait's slices, the chunk, after the stream.
  EXPECT_EQ(t.control->drains.size(), 1u + 1u + 4u + 1u + 1u);
  ASSERT_EQ(t.provider->requests.size(), 2u);
  ASSERT_EQ(t.provider->requests[1].transcript.size(), 1u);
  // The retried request carries only the replacement transcript, without the opening message.
  EXPECT_EQ(message_text(t.provider->requests[1].transcript[0]), "compacted");
  EXPECT_EQ(message_text(history.back()), "answer");
  EXPECT_EQ(t.history_sync->syncs[1].size(), 1u);  // synced right after the rewrite
}

TEST(RequestErrors, StartFailureRetriedWithoutDelayPollsOnceAndSkipsTheRestartEvent) {
  // The first request fails before any stream opens; the second answers.
  TurnHarness t({start_failure(provider_error("down")), reply({text_chunk("ok")})});
  t.hooks->on_error = [](const ProviderError&, std::uint32_t) -> RequestErrorDecision {
    return RequestErrorRetry{"again", std::nullopt, 0};
  };
  t.run();
  // A start failure opens no stream, so the retry emits no stream_restart.
  EXPECT_TRUE(t.sink.payloads("stream_restart").empty());
  EXPECT_EQ(t.sink.only("hook_action")["reason"], "again");
  EXPECT_EQ(t.sink.only("hook_action")["compacted"], false);
  // A zero delay sleeps not at all, yet still polls control once for the wait.
  EXPECT_TRUE(t.clock.sleeps_ms.empty());
  EXPECT_EQ(t.control->drains.size(), 1u + 1u + 1u + 1u);  // round start, the wait, the chunk, after
}

TEST(RequestErrors, GiveUpReportsTheErrorAndEndsTheTurnFailed) {
  struct Row {
    const char* name;
    bool stream_failure;
    std::string hook_reason;
    std::string expected_reason;
  };
  // The first row fails before streaming with a hook reason; the second fails mid-stream with an
  // empty reason, which falls back to "llm stream error: " plus the message.
  const Row rows[] = {
      {"start failure, hook reason", false, "no budget", "no budget"},
      {"stream failure, empty hook reason", true, "", "llm stream error: boom"},
  };
  for (const Row& row : rows) {
    ProviderError error = provider_error("boom");
    // The status code and retry-after value pass unchanged into the error payload as statusCode
    // and retryAfterMs.
    error.status_code = 429;
    error.retry_after_ms = 1500;
    TurnHarness t;
    if (row.stream_failure) {
      t.provider->script.push_back(reply({text_chunk("half"), error}));
    } else {
      t.provider->script.push_back(start_failure(error));
    }
    t.hooks->on_error = [&](const ProviderError&, std::uint32_t) -> RequestErrorDecision {
      return RequestErrorGiveUp{row.hook_reason};
    };
    std::vector<ChatMessage> history = t.run();
    EXPECT_EQ(compact(t.sink.only("error")),
              R"({"message":"boom","round":0,"phase":"llm_stream","kind":"rate_limit","provider":null,)"
              R"("statusCode":429,"retryAfterMs":1500,"proxy":null,"attempts":1})")
        << row.name;
    json::Value stop = t.sink.only("completion");
    EXPECT_EQ(stop["reason"], row.expected_reason) << row.name;
    EXPECT_EQ(stop["confidence"], 0.9) << row.name;
    // textLength 4 is the streamed "half"; a start failure streamed nothing.
    EXPECT_EQ(stop["textLength"], row.stream_failure ? 4 : 0) << row.name;
    // A mid-stream failure keeps "half" as an assistant message after the opening message.
    EXPECT_EQ(history.size(), row.stream_failure ? 2u : 1u) << row.name;
  }
}

TEST(RequestErrors, CancelDuringTheRetryWaitEndsTheTurnCancelled) {
  TurnHarness t({reply({text_chunk("part"), provider_error("x")})});
  t.hooks->on_error = [](const ProviderError&, std::uint32_t) -> RequestErrorDecision {
    return RequestErrorRetry{"", std::nullopt, 1000};
  };
  // Polls 0 and 1 are the round start and the chunk; poll 2 comes before the first slice, and poll
  // 3 after one 50 ms slice carries the cancel.
  t.control->answer = [](int index, bool) { return ControlPollResult{{}, index == 3, false}; };
  std::vector<ChatMessage> history = t.run();
  EXPECT_TRUE(t.sink.payloads("error").empty());
  EXPECT_EQ(t.sink.only("completion")["status"], "cancelled");
  // The partial text is kept as the last message even though the turn ends cancelled.
  EXPECT_EQ(message_text(history.back()), "part");
  EXPECT_EQ(t.clock.sleeps_ms, (std::vector<std::uint64_t>{50}));
  EXPECT_EQ(t.provider->requests.size(), 1u);
}

TEST(RequestErrors, ADelayTooLargeForTheClockWaitsUntilCancelled) {
  // The start failure streams nothing, so poll 1 is the first of the wait.
  TurnHarness t({start_failure(provider_error("x"))});
  t.hooks->on_error = [](const ProviderError&, std::uint32_t) -> RequestErrorDecision {
    return RequestErrorRetry{"", std::nullopt, UINT64_MAX};
  };
  // Polls 1 to 4 surround three 50 ms slices; a UINT64_MAX delay keeps slicing until the cancel on
  // poll 4, with no overflow cutting the wait short.
  t.control->answer = [](int index, bool) { return ControlPollResult{{}, index == 4, false}; };
  t.run();
  EXPECT_EQ(t.clock.sleeps_ms, (std::vector<std::uint64_t>{50, 50, 50}));
  EXPECT_EQ(t.sink.only("completion")["status"], "cancelled");
}

// ---- completion acceptance ------------------------------------------------------------------

TEST(CompletionAcceptance, RetryBudgetOf32ThenTheDraftIsAccepted) {
  TurnHarness t;
  // 33 replies: 32 redone drafts plus the draft accepted once the budget of 32 is spent.
  for (int i = 0; i < 33; ++i) t.provider->script.push_back(reply({text_chunk("draft " + std::to_string(i))}));
  t.hooks->on_before_completion = [](const BeforeCompletionRequest&) -> CompletionDecision {
    // Fields are the message added to the transcript and the reason; the empty reason is reported
    // as "before_completion retry".
    return CompletionRetry{"redo", ""};
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_EQ(t.provider->requests.size(), 33u);
  // The hook is asked 32 times; the 33rd draft is accepted without asking and logged as
  // budget_exhausted.
  EXPECT_EQ(t.hooks->completion_requests.size(), 32u);
  std::vector<json::Value> actions = t.sink.payloads("hook_action");
  ASSERT_EQ(actions.size(), 33u);
  EXPECT_EQ(compact(actions[0]),
            R"({"hook":"before_completion","action":"retry","reason":"before_completion retry","round":0})");
  EXPECT_EQ(compact(actions[32]), R"({"hook":"before_completion","action":"budget_exhausted",)"
                                  R"("reason":"completion redo budget (32) exhausted; accepting draft","round":0})");
  std::vector<json::Value> stages = t.sink.payloads("stage_complete");
  // Each redo emits one stage_complete marked as a discipline retry.
  ASSERT_EQ(stages.size(), 32u);
  EXPECT_EQ(compact(stages[0]),
            R"({"round":0,"disciplineRetry":true,"reason":"before_completion retry","elapsedMs":0})");
  json::Value stop = t.sink.only("completion");
  EXPECT_EQ(stop["status"], "completed");
  // Redos do not advance the round: the whole turn stays in round 0.
  EXPECT_EQ(stop["round"], 0);
  // Each redo keeps the draft and the hook's message: 1 + 32 * 2 + the accepted answer.
  EXPECT_EQ(history.size(), 66u);
}

TEST(CompletionAcceptance, RetryOfABlankAnswerAddsOnlyTheMessage) {
  // A reply of two spaces counts as blank and is put to the hook as failed.
  TurnHarness t({reply({text_chunk("  ")}), reply({text_chunk("real")})});
  int asked = 0;
  t.hooks->on_before_completion = [&](const BeforeCompletionRequest& request) -> CompletionDecision {
    if (asked++ == 0) {
      EXPECT_EQ(request.status, "failed");
      EXPECT_EQ(request.reason, "no tool calls and no final response");
      return CompletionRetry{"say something", "empty"};
    }
    return CompletionAccept{};
  };
  std::vector<ChatMessage> history = t.run();
  // A blank draft is not kept: the transcript holds the opening message, the hook's message and
  // "real".
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(message_text(history[1]), "say something");
  EXPECT_EQ(t.sink.payloads("hook_action")[0]["reason"], "empty");
}

TEST(CompletionAcceptance, NarrationAtTheFinalAnswerWindsDownWithoutTools) {
  TurnHarness t({reply({text_chunk("draft")}), reply({tool_call_chunk("c", "t"), text_chunk("final")})});
  t.context.tools = {json::Value::object()};
  t.hooks->on_before_completion = [](const BeforeCompletionRequest&) -> CompletionDecision {
    // An empty message is still appended, as an empty user message, before the next round.
    return CompletionNarrate{"", "wrap"};
  };
  std::vector<ChatMessage> history = t.run();
  EXPECT_EQ(t.hooks->completion_requests.size(), 1u);  // the second answer is taken unasked
  EXPECT_FALSE(t.provider->requests[1].tools_enabled);
  // The second reply's call is dropped because the narration turned tools off for that round.
  EXPECT_TRUE(t.executor->started.empty());  // the call of a tool-less round is discarded
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].role, "user");
  EXPECT_EQ(message_text(history[1]), "");
  EXPECT_EQ(message_text(history[2]), "final");
  EXPECT_TRUE(history[2].tool_calls.empty());
}

TEST(CompletionAcceptance, GuardNarrationForcesTheVerdictOfTheNextAnswer) {
  // With max_rounds 1, round 0 runs its tool call and the guard stops round 1.
  TurnHarness t({reply({tool_call_chunk("a", "t")}), reply({text_chunk("summary")})});
  t.context.config.max_rounds = 1;
  t.hooks->on_before_completion = [](const BeforeCompletionRequest& request) -> CompletionDecision {
    // Only the guard's budget_exhausted request narrates; any other request is accepted.
    if (request.status == "budget_exhausted") return CompletionNarrate{"finish up", "guard"};
    return CompletionAccept{};
  };
  t.run();
  EXPECT_EQ(t.hooks->completion_requests[0].reason, "reached maxRounds=1 runaway guard");
  EXPECT_TRUE(t.hooks->completion_requests[0].had_tool_calls);
  json::Value stop = t.sink.payloads("completion").back();
  EXPECT_EQ(stop["round"], 1);
  EXPECT_EQ(stop["status"], "budget_exhausted");
  EXPECT_EQ(stop["reason"], "reached maxRounds=1 runaway guard");
  // The final completion keeps the guard's status, reason and confidence 1.0, not those of the
  // "summary" answer.
  EXPECT_EQ(stop["confidence"], 1.0);
}

// ---- pre-step hook --------------------------------------------------------------------------

TEST(PreStep, RefusalEndsTheTurnBeforeAnyRequest) {
  TurnHarness t;
  t.hooks->on_pre_step = [](const std::vector<ChatMessage>&) -> PreStepOutcome {
    return PreStepRefusal{"rejected by pre_step hook"};
  };
  t.run();
  // A refusal ends the turn before any request is sent, and its reason becomes the completion
  // reason.
  EXPECT_TRUE(t.provider->requests.empty());
  json::Value stop = t.sink.only("completion");
  EXPECT_EQ(stop["status"], "failed");
  EXPECT_EQ(stop["reason"], "rejected by pre_step hook");
  EXPECT_EQ(stop["confidence"], 1.0);
}

// Round 0 gets a rewrite, two appends, a note and a required tool choice; round 1 gets an empty
// reply.
TEST(PreStep, RewriteAppendsNotesAndToolChoiceShapeTheRequest) {
  TurnHarness t({reply({tool_call_chunk("c", "t")}), reply({text_chunk("ok")})});
  t.context.tools = {json::Value::object()};
  t.hooks->on_pre_step = [&](const std::vector<ChatMessage>&) -> PreStepOutcome {
    PreStepReply reply;
    if (t.hooks->pre_step_calls > 1) return reply;  // round 1 names no tool choice
    reply.rewrite = std::vector<ChatMessage>{make_text_message("user", "short")};
    // pre_tokens is echoed in the append hook_action, beside a null post_tokens.
    reply.pre_tokens = 9000;
    reply.reason = "compact";
    reply.append_action = "inject";
    reply.appends = {PreStepAppend{make_text_message("user", "one"), "inject", std::nullopt},
                     PreStepAppend{make_text_message("user", "two"), "inject", std::nullopt}};
    reply.appended_count = 1;
    reply.notes = {HookDecision{"note", "", std::nullopt, std::nullopt}};
    reply.tool_choice = "required";
    return reply;
  };
  t.run();
  std::vector<json::Value> actions = t.sink.payloads("hook_action");
  std::vector<std::string> written;
  for (const json::Value& a : actions) written.push_back(compact(a));
  EXPECT_THAT(written,
              ElementsAre(R"({"hook":"pre_step","action":"append","reason":"compact","round":0,"pre_tokens":9000,)"
                          R"("post_tokens":null})",
                          R"({"hook":"pre_step","action":"inject","reason":"compact","round":0})",
                          R"({"hook":"pre_step","action":"inject","reason":"compact","round":0})",
                          R"({"hook":"pre_step","action":"inject","reason":null,"round":0})",
                          R"({"hook":"pre_step","action":"note","reason":"","value":null,"probability":null,)"
                          R"("round":0})",
                          R"({"hook":"pre_step","action":"tool_choice","value":"required","honored":true,"round":0})"));
  ASSERT_EQ(t.provider->requests.size(), 2u);
  std::vector<std::string> sent;
  for (const ChatMessage& m : t.provider->requests[0].transcript) sent.push_back(message_text(m));
  // The rewrite replaced the opening message, so round 0 sends only "short" plus the two appends.
  EXPECT_THAT(sent, ElementsAre("short", "one", "two"));
  EXPECT_EQ(t.provider->requests[0].tool_choice, "required");
  // Round 1 named no tool choice, so none is sent.
  EXPECT_FALSE(t.provider->requests[1].tool_choice.has_value());
}

// ---- wrap-up ----------------------------------------------------------------------------------

TEST(WrapUp, SoftTimeoutZeroOpensThePhaseAfterSteersBeforeThePreStepHook) {
  TurnHarness t({reply({tool_call_chunk("c", "t"), text_chunk("done")})});
  // A soft timeout of 0 opens wrap-up at round 0, with 0 ms elapsed.
  t.context.config.soft_timeout_ms = 0;
  t.context.tools = {json::Value::object()};
  // The first control poll carries one steer, so it enters the transcript before the wrap-up
  // notice.
  t.control->replies.push_back(ControlPollResult{{"steer"}, false, false});
  std::vector<ChatMessage> seen;
  t.hooks->on_pre_step = [&](const std::vector<ChatMessage>& transcript) -> PreStepOutcome {
    seen = transcript;
    return PreStepReply{};
  };
  std::vector<ChatMessage> history = t.run();
  // The hook sees the opening message, the steer and the notice, in that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(message_text(seen[1]), "steer");
  EXPECT_TRUE(is_notice(seen[2]));
  EXPECT_EQ(compact(t.sink.only("soft_timeout")), R"({"round":0,"elapsedMs":0,"softTimeoutMs":0})");
  EXPECT_FALSE(t.provider->requests[0].tools_enabled);
  // Round 0 runs without tools, so its tool call is never started.
  EXPECT_TRUE(t.executor->started.empty());
  EXPECT_EQ(message_text(history.back()), "done");
}

TEST(WrapUp, KeptToolsLastTheirRoundsThenTheHostDecidesEachRound) {
  // Four replies each make one tool call; only the last also carries text.
  TurnHarness t({reply({tool_call_chunk("a", "t", {{"n", 1}})}), reply({tool_call_chunk("b", "t", {{"n", 2}})}),
                 reply({tool_call_chunk("c", "t", {{"n", 3}})}),
                 reply({tool_call_chunk("d", "t", {{"n", 4}}), text_chunk("end")})});
  t.context.config.soft_timeout_ms = 0;
  t.context.config.wrap_up_keeps_tools = true;
  // Round 0 keeps tools as the one allowed kept round; from round 1 the hook is asked each round.
  t.context.config.wrap_up_max_tool_rounds = 1;
  t.context.config.max_rounds = 2;  // the guard does not apply in wrap-up
  t.context.tools = {json::Value::object()};
  // The first two answers keep tools for rounds 1 and 2; the third drops them for round 3, which
  // matches the three questions and the tools pattern true, true, true, false.
  std::deque<bool> answers = {false, false, true};
  t.hooks->on_wrap_up_may_drop_tools = [&] {
    bool v = answers.front();
    answers.pop_front();
    return v;
  };
  std::vector<ChatMessage> history = t.run();
  std::vector<bool> tools;
  for (const SeenRequest& r : t.provider->requests) tools.push_back(r.tools_enabled);
  EXPECT_EQ(tools, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(t.hooks->wrap_up_questions, 3);
  EXPECT_EQ(count_chars(message_text(history[1])), 434u);  // the keeps-tools notice
  EXPECT_THAT(t.executor->started, ElementsAre("a", "b", "c"));
  // The max_rounds 2 guard would stop round 2 outside wrap-up, yet no budget_exhausted event
  // appears.
  EXPECT_TRUE(t.sink.payloads("budget_exhausted").empty());
  EXPECT_EQ(t.sink.payloads("completion").back()["status"], "completed");
  // The fourth reply's call was discarded; its text is the answer, taken without the hook
  // because the round ran without tools.
  EXPECT_TRUE(t.hooks->completion_requests.empty());
  EXPECT_EQ(message_text(history.back()), "end");
  EXPECT_TRUE(history.back().tool_calls.empty());
}

}  // namespace
}  // namespace orvanti::agent
