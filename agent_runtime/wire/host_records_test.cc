/*
 * Checks the host record writers and reader against exact text: the control poll request for both
 * drain values, a table of poll replies that read as the empty result unless the whole reply is
 * one JSON object, and the sync request's key order with extreme counter values.
 */
#include "agent_runtime/wire/host_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvanti::agent {
namespace {

TEST(HostRecordsTest, ControlPollRequestIsExact) {
  EXPECT_EQ(control_poll_request(false), R"({"drain":false})");
  EXPECT_EQ(control_poll_request(true), R"({"drain":true})");
}

TEST(HostRecordsTest, ControlPollRepliesReadOnlyWhatTheyMayHold) {
  struct Row {
    const char* reply;
    ControlPollResult expected;
  };
  // "cancel":1 is dropped because only a JSON boolean counts. "{} x" and two objects in a row read
  // as empty instead of as their first object, since the whole text must parse. A failure reply
  // with "ok" false holds none of the three keys, so it reads as empty too.
  const std::vector<Row> rows = {
      {R"({"steers":["a",1,null,"b"],"cancel":1,"interrupt":true})", {{"a", "b"}, false, true}},
      {R"({"steers":[],"cancel":true,"extra":{}})", {{}, true, false}},
      {R"({"steers":"a"})", {}},
      {"[]", {}},
      {"null", {}},
      {"", {}},
      {" {\n} ", {}},
      {"{} x", {}},
      {R"({} {"cancel":true})", {}},
      {R"({  "cancel" :true})", {{}, true, false}},
      {"not json", {}},
      {R"({"ok": false, "error": "ValueError: boom"})", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(read_control_poll_reply(row.reply), row.expected) << row.reply;
}

TEST(HostRecordsTest, ContextSyncWritesRoundAndElevenCountersInOrder) {
  LoopSnapshot snapshot;
  snapshot.tool_calls_used = 1;
  snapshot.tool_successes = 2;
  snapshot.consecutive_tool_errors = 3;
  snapshot.last_prompt_tokens = -4;
  snapshot.last_cached_prompt_tokens = -5;
  snapshot.last_cache_creation_tokens = 6;
  // The signed 64-bit minimum is written as max minus one because 9223372036854775808 has no
  // signed literal type. With the unsigned maximum below, it shows each counter is written as its
  // full value, neither clamped nor wrapped.
  snapshot.accumulated_prompt_tokens = -9223372036854775807 - 1;
  snapshot.accumulated_completion_tokens = 8;
  snapshot.last_prompt_transcript_len = 18446744073709551615u;
  snapshot.reasoning_since_progress = 10;
  // The key order is fixed and differs from the struct's: last_prompt_transcript_len follows
  // last_prompt_tokens, ahead of the cache counters.
  EXPECT_EQ(context_sync_request(snapshot, 0),
            R"({"round_index":0,"tool_calls_used":1,"tool_successes":2,"consecutive_tool_errors":3,)"
            R"("last_prompt_tokens":-4,"last_prompt_transcript_len":18446744073709551615,)"
            R"("last_cached_prompt_tokens":-5,"last_cache_creation_tokens":6,)"
            R"("accumulated_prompt_tokens":-9223372036854775808,"accumulated_completion_tokens":8,)"
            R"("reasoning_since_progress":10})");
}

}  // namespace
}  // namespace orvanti::agent
