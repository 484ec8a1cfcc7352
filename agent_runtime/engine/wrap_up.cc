// The wrap-up phase: its notices, the soft time-out check and the tools of wrap-up rounds.
// Turn thread only.
#include "agent_runtime/engine/wrap_up.h"

#include <string>
#include <string_view>

#include "agent_runtime/engine/clock.h"

namespace orvanti::agent::turn {
namespace {

// The notice sent when wrap-up keeps its tools: write the required files and stop exploring.
constexpr std::string_view kKeepsToolsNotice =
    "[system notice] The time budget for this task is nearly exhausted. Wait for background jobs (`wait`). Write "
    "the required output files now with bash, write_file, or edit_file. If you already drafted those contents in "
    "this chat, write_file them to the named paths. If those files already exist and look complete, verify them "
    "\xE2\x80\x94 do not overwrite with a truncated copy. Hidden tests score those files, not this chat. Do not "
    "keep exploring.";
// The notice sent when wrap-up drops its tools: call no more tools and answer now.
constexpr std::string_view kNoToolsNotice =
    "[system notice] The time budget for this task is exhausted. Do NOT call any more tools. Summarize what you "
    "have done so far and produce the final answer now.";

}  // namespace

// Marks the phase active, then appends the notice as a user message, picking the text by
// wrap_up_keeps_tools.
void enter_wrap_up_with_notice(TurnRun& run) {
  run.state.wrap_up_active = true;
  run.append_text_message("user", std::string(run.config().wrap_up_keeps_tools ? kKeepsToolsNotice : kNoToolsNotice));
}

// softTimeoutMs is null when no soft time-out is configured.
void emit_soft_timeout(TurnRun& run) {
  run.emit("soft_timeout",
           Payload()
               .add("round", run.state.round)
               .add("elapsedMs", elapsed_ms(run.state.turn_started_at, run.clock.now()))
               .add("softTimeoutMs",
                    run.config().soft_timeout_ms ? json::Value(*run.config().soft_timeout_ms) : json::Value(nullptr))
               .take());
}

// Does nothing once wrap-up is active or when no soft time-out is set. Reaching the limit exactly
// counts, e.g. 60000 ms elapsed against 60000 ms. The history is synced after the notice is
// appended, so the host has it before the event.
void check_soft_timeout(TurnRun& run) {
  if (run.state.wrap_up_active || !run.config().soft_timeout_ms) return;
  if (elapsed_ms(run.state.turn_started_at, run.clock.now()) < *run.config().soft_timeout_ms) return;
  enter_wrap_up_with_notice(run);
  run.sync_history();
  emit_soft_timeout(run);
}

// Outside wrap-up the tools are offered; in wrap-up without wrap_up_keeps_tools they are dropped;
// with it they stay while wrap_up_tool_rounds is below wrap_up_max_tool_rounds (counts 0 and 1
// with a maximum of 2), and from then on the host hook decides.
void decide_round_tools(TurnRun& run) {
  RoundLocalState& l = run.local();
  if (!run.state.wrap_up_active) {
    l.tools_dropped = false;
  } else if (!run.config().wrap_up_keeps_tools) {
    l.tools_dropped = true;
  } else if (run.state.wrap_up_tool_rounds < run.config().wrap_up_max_tool_rounds) {
    l.tools_dropped = false;
  } else {
    l.tools_dropped = run.context.hooks->wrap_up_may_drop_tools();
  }
  // request_tools is rebuilt from context.tools on every call, so a drop in one pass does not
  // carry into the next.
  if (l.tools_dropped) {
    l.request_tools.clear();
  } else {
    l.request_tools = run.context.tools;
  }
}

}  // namespace orvanti::agent::turn
