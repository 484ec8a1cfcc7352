/*
 * Writes the control-poll and context-sync requests and reads the control-poll reply. A reply that
 * is empty, not JSON, or not an object reports nothing, and each field is taken only when its JSON
 * type matches.
 */
#include "agent_runtime/wire/host_records.h"

namespace orvanti::agent {

std::string control_poll_request(bool drain) { return drain ? "{\"drain\":true}" : "{\"drain\":false}"; }

ControlPollResult read_control_poll_reply(std::string_view reply) {
  ControlPollResult result;
  // The usual reply, nothing to report, needs no parse (the answer is the same).
  std::string_view rest = reply;
  // Skips the four JSON whitespace characters, space, tab, newline and carriage return.
  auto skip_space = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r')) {
      rest.remove_prefix(1);
    }
  };
  skip_space();
  if (rest.empty()) return result;
  // Only whitespace, or "{}" with whitespace around or inside it, returns early; anything else,
  // such as "{ }x" or {"a":1}, falls through to the full parse.
  if (rest.front() == '{') {
    rest.remove_prefix(1);
    skip_space();
    if (!rest.empty() && rest.front() == '}') {
      rest.remove_prefix(1);
      skip_space();
      if (rest.empty()) return result;
    }
  }
  // Parses the original text, since the scan above has consumed `rest`.
  auto value = json::parse(reply);
  if (!value || !value->is_object()) return result;
  if (const json::Value* steers = json::find(*value, "steers"); steers != nullptr && steers->is_array()) {
    // Non-string steers are dropped one at a time; the others are kept in their order.
    for (const json::Value& steer : *steers) {
      if (steer.is_string()) result.steers.push_back(steer.get<std::string>());
    }
  }
  // Only booleans are taken, so "cancel":1 leaves cancel at its default.
  if (const json::Value* cancel = json::find(*value, "cancel"); cancel != nullptr && cancel->is_boolean()) {
    result.cancel = cancel->get<bool>();
  }
  if (const json::Value* interrupt = json::find(*value, "interrupt"); interrupt != nullptr && interrupt->is_boolean()) {
    result.interrupt = interrupt->get<bool>();
  }
  return result;
}

std::string context_sync_request(const LoopSnapshot& snapshot, std::uint32_t round_index) {
  json::Value out = json::Value::object();
  out["round_index"] = round_index;
  out["tool_calls_used"] = snapshot.tool_calls_used;
  out["tool_successes"] = snapshot.tool_successes;
  out["consecutive_tool_errors"] = snapshot.consecutive_tool_errors;
  out["last_prompt_tokens"] = snapshot.last_prompt_tokens;
  out["last_prompt_transcript_len"] = snapshot.last_prompt_transcript_len;
  out["last_cached_prompt_tokens"] = snapshot.last_cached_prompt_tokens;
  out["last_cache_creation_tokens"] = snapshot.last_cache_creation_tokens;
  out["accumulated_prompt_tokens"] = snapshot.accumulated_prompt_tokens;
  out["accumulated_completion_tokens"] = snapshot.accumulated_completion_tokens;
  out["reasoning_since_progress"] = snapshot.reasoning_since_progress;
  return json::write_compact(out);
}

}  // namespace orvanti::agent
