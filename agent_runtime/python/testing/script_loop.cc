/*
 * Runs a test script of JSON steps against a turn's context in place of the turn engine. Each
 * step's "op" picks one host call, whether provider, executor, hooks, control poll or syncs, and
 * what it answers is pushed onto a log array, so log entry i belongs to step i. The helpers read
 * step members leniently: a missing or mistyped member becomes null, 0, false, an empty string or
 * a default-built value, and the call is still made. Jobs held by "keep" live until run_script
 * returns. Once all steps have run, the log becomes one "probe-log" message at the end of the
 * transcript, which then replaces context.history.
 */
#include "agent_runtime/python/testing/script_loop.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace orvanti::agent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An absent text becomes JSON null, so the key is still written and a test can compare whole
// objects.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Every field of the chunk is written on each call, with null where the chunk has nothing.
json::Value chunk_to_json(const StreamChunk& chunk) {
  json::Value out = json::Value::object();
  out["tool_call_delta"] = chunk.tool_call_delta ? tool_call_to_json(*chunk.tool_call_delta) : json::Value(nullptr);
  out["content_delta"] = optional_text(chunk.content_delta);
  out["reasoning_delta"] = optional_text(chunk.reasoning_delta);
  out["reasoning_details"] = chunk.reasoning_details ? *chunk.reasoning_details : json::Value(nullptr);
  out["finish_reason"] = optional_text(chunk.finish_reason);
  out["usage"] = chunk.usage ? usage_to_json(*chunk.usage) : json::Value(nullptr);
  return out;
}

// A missing key yields a reference to one function-local static null, which stays valid after the
// call returns.
const json::Value& member(const json::Value& step, const char* key) {
  static const json::Value null_value;
  const json::Value* v = json::find(step, key);
  return v != nullptr ? *v : null_value;
}

// Anything that is not an unsigned number reads as 0, including a negative or missing value.
std::uint64_t unsigned_member(const json::Value& step, const char* key) {
  const json::Value& v = member(step, key);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

// A call that does not parse is replaced by a default ToolCall rather than failing the step.
ToolCall call_member(const json::Value& step) {
  auto call = parse_tool_call(member(step, "call"));
  return call ? std::move(call).value() : ToolCall{};
}

// Starts one completion and pulls from its stream. A true "tools" sends the single placeholder
// tool "tool". A start failure returns only "start_error", with no items.
json::Value stream(TurnContext& context, const std::vector<ChatMessage>& transcript, const json::Value& step) {
  std::vector<json::Value> tools;
  if (member(step, "tools").is_boolean() && member(step, "tools").get<bool>()) tools.push_back(json::Value("tool"));
  std::optional<std::string> tool_choice;
  if (member(step, "tool_choice").is_string()) tool_choice = member(step, "tool_choice").get<std::string>();
  ProviderStart start = context.provider->start(CompletionRequest{transcript, tools, tool_choice});
  json::Value out = json::Value::object();
  if (auto* error = std::get_if<ProviderError>(&start)) {
    out["start_error"] = provider_error_to_json(*error);
    return out;
  }
  std::unique_ptr<ProviderStream> stream = std::move(std::get<std::unique_ptr<ProviderStream>>(start));
  json::Value items = json::Value::array();
  // The default is 100 pulls. If the limit is reached first, the items end without an "end"
  // marker; with max_pulls 0, items stays empty.
  const std::uint64_t max_pulls = member(step, "max_pulls").is_number_unsigned() ? unsigned_member(step, "max_pulls") : 100;
  for (std::uint64_t i = 0; i < max_pulls; ++i) {
    std::optional<StreamItem> item = stream->next();
    if (!item) {
      items.push_back("end");
      break;
    }
    json::Value entry = json::Value::object();
    if (auto* chunk = std::get_if<StreamChunk>(&*item)) {
      entry["chunk"] = chunk_to_json(*chunk);
    } else {
      entry["error"] = provider_error_to_json(std::get<ProviderError>(*item));
    }
    items.push_back(std::move(entry));
  }
  out["items"] = std::move(items);
  return out;
}

// Starts every call at once, waits until all (or `until_finished` of them) have finished
// or `wait_ms` has passed, and abandons the rest.
// With "keep", the jobs are neither waited for nor abandoned: they stay held until the
// script ends (a way to keep the pool busy across later steps).
json::Value exec(TurnContext& context, const json::Value& step, std::vector<std::unique_ptr<ToolJob>>& kept) {
  // Every job shares this one wakeup, so one wait covers a finish by any of them.
  auto wakeup = std::make_shared<Wakeup>();
  std::vector<std::unique_ptr<ToolJob>> jobs;
  for (const json::Value& raw : member(step, "calls")) {
    auto call = parse_tool_call(raw);
    jobs.push_back(context.executor->execute(call ? *call : ToolCall{}, wakeup));
  }
  // Kept jobs move to the caller's list and the step logs an empty object; they are not waited for
  // here.
  if (member(step, "keep").is_boolean() && member(step, "keep").get<bool>()) {
    for (auto& job : jobs) kept.push_back(std::move(job));
    return json::Value::object();
  }
  const auto started = Clock::now();
  // Without a usable "wait_ms", the wait lasts at most 60000 ms.
  const auto deadline = started + std::chrono::milliseconds(member(step, "wait_ms").is_number_unsigned()
                                                                ? unsigned_member(step, "wait_ms")
                                                                : 60000);
  // Defaults to every job. For example, with three calls and until_finished 1, waiting stops at
  // the first finish, and any job not finished by then is logged as "abandoned".
  const std::uint64_t enough =
      member(step, "until_finished").is_number_unsigned() ? unsigned_member(step, "until_finished") : jobs.size();
  auto finished_count = [&jobs] {
    std::uint64_t count = 0;
    for (const auto& job : jobs) count += job->finished() ? 1 : 0;
    return count;
  };
  while (finished_count() < enough && Clock::now() < deadline) wakeup->wait_until(deadline);
  json::Value outcomes = json::Value::array();
  for (auto& job : jobs) {
    if (!job->finished()) {
      outcomes.push_back("abandoned");
      // An unfinished job's handle is released here, during this step, not at the end of the
      // script.
      job.reset();
      continue;
    }
    ToolExecOutcome outcome = job->take_outcome();
    json::Value entry = json::Value::object();
    if (outcome) {
      entry["result"] = tool_result_to_json(*outcome);
    } else {
      entry["failure"] = outcome.error();
    }
    outcomes.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["outcomes"] = std::move(outcomes);
  // Measured from before the wait, so it covers both waiting and collecting outcomes.
  out["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return out;
}

json::Value pre_step(TurnContext& context, const std::vector<ChatMessage>& transcript) {
  PreStepOutcome outcome = context.hooks->pre_step(transcript);
  json::Value out = json::Value::object();
  // A refusal logs only its text; the reply fields are written only on the other branch.
  if (auto* refusal = std::get_if<PreStepRefusal>(&outcome)) {
    out["refusal"] = refusal->text;
    return out;
  }
  const PreStepReply& reply = std::get<PreStepReply>(outcome);
  out["pre_tokens"] = reply.pre_tokens ? json::Value(*reply.pre_tokens) : json::Value(nullptr);
  out["appends"] = json::Value::array();
  for (const PreStepAppend& append : reply.appends) out["appends"].push_back(message_to_json(append.message));
  out["action"] = reply.action;
  // Only the number of notes is logged, not their contents.
  out["notes"] = reply.notes.size();
  out["rewrite"] = reply.rewrite ? messages_to_json(*reply.rewrite) : json::Value(nullptr);
  out["tool_choice"] = optional_text(reply.tool_choice);
  return out;
}

json::Value request_error(TurnContext& context, const std::vector<ChatMessage>& transcript, const json::Value& step) {
  // The step's "error" is classified with "scripted failure" as the fallback message.
  ProviderError error = classify_provider_error(member(step, "error"), "scripted failure");
  RequestErrorDecision decision =
      context.hooks->on_request_error(error, transcript, static_cast<std::uint32_t>(unsigned_member(step, "round")));
  json::Value out = json::Value::object();
  if (auto* retry = std::get_if<RequestErrorRetry>(&decision)) {
    out["retry"] = {{"reason", retry->reason},
                    {"delay_ms", retry->delay_ms},
                    {"rewrite", retry->rewrite ? messages_to_json(*retry->rewrite) : json::Value(nullptr)}};
  } else {
    out["give_up"] = std::get<RequestErrorGiveUp>(decision).reason;
  }
  return out;
}

json::Value before_completion(TurnContext& context, const json::Value& step) {
  const json::Value& r = member(step, "request");
  BeforeCompletionRequest request;
  // Missing request fields become empty strings, round 0 and had_tool_calls false, so the hook
  // always gets a full request.
  request.status = member(r, "status").is_string() ? member(r, "status").get<std::string>() : "";
  request.content = member(r, "content").is_string() ? member(r, "content").get<std::string>() : "";
  request.round_index = static_cast<std::uint32_t>(unsigned_member(r, "round_index"));
  request.had_tool_calls = member(r, "had_tool_calls").is_boolean() && member(r, "had_tool_calls").get<bool>();
  CompletionDecision decision = context.hooks->before_completion(request);
  json::Value out = json::Value::object();
  // Exactly one of "retry", "narrate" or "accept" appears in the entry; any decision that is
  // neither retry nor narrate is logged as accept.
  if (auto* retry = std::get_if<CompletionRetry>(&decision)) {
    out["retry"] = {{"message", retry->message}, {"reason", retry->reason}};
  } else if (auto* narrate = std::get_if<CompletionNarrate>(&decision)) {
    out["narrate"] = {{"message", narrate->message}, {"reason", narrate->reason}};
  } else {
    out["accept"] = json::Value::object();
  }
  return out;
}

json::Value post_tool_result(TurnContext& context, const json::Value& step) {
  auto result = parse_tool_result(member(step, "result"));
  // A result that does not parse is sent to the hook as a default ToolResult, together with the
  // step's call.
  return tool_result_to_json(context.hooks->post_tool_result(result ? *result : ToolResult{}, call_member(step)));
}

// The token counts are read as signed integers and the other two as unsigned. Any missing or
// mistyped count is 0.
LoopSnapshot snapshot_member(const json::Value& step) {
  const json::Value& s = member(step, "snapshot");
  auto i64 = [&s](const char* key) -> std::int64_t {
    const json::Value& v = member(s, key);
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
  };
  LoopSnapshot snapshot;
  snapshot.tool_calls_used = static_cast<std::uint32_t>(unsigned_member(s, "tool_calls_used"));
  snapshot.last_prompt_tokens = i64("last_prompt_tokens");
  snapshot.accumulated_completion_tokens = i64("accumulated_completion_tokens");
  snapshot.reasoning_since_progress = unsigned_member(s, "reasoning_since_progress");
  return snapshot;
}

}  // namespace

// The transcript is taken by value: steps read it, and only the final log message changes it.
void run_script(const json::Value& script, TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript) {
  json::Value log = json::Value::array();
  std::vector<std::unique_ptr<ToolJob>> kept_jobs;
  for (const json::Value& step : script) {
    // A step without a string "op" gets an empty op, which falls through to the unknown-op branch.
    const std::string op = member(step, "op").is_string() ? member(step, "op").get<std::string>() : "";
    json::Value entry;
    if (op == "emit") {
      // emit, sync_history and sync_context leave the entry default-built, so the log still holds
      // one entry for each step.
      emit.emit(EngineEvent{member(step, "kind").is_string() ? member(step, "kind").get<std::string>() : "",
                            member(step, "payload")});
    } else if (op == "poll") {
      ControlPollResult result = context.control_poll->poll(member(step, "drain").is_boolean() &&
                                                            member(step, "drain").get<bool>());
      // "drain" counts only when it is literally true; the entry logs all three poll fields.
      entry = {{"steers", result.steers}, {"cancel", result.cancel}, {"interrupt", result.interrupt}};
    } else if (op == "sync_history") {
      context.history_sync->sync(transcript);
    } else if (op == "sync_context") {
      context.context_sync->sync(snapshot_member(step), static_cast<std::uint32_t>(unsigned_member(step, "round")));
    } else if (op == "stream") {
      entry = stream(context, transcript, step);
    } else if (op == "exec") {
      entry = exec(context, step, kept_jobs);
    } else if (op == "concurrency_safe") {
      entry = context.executor->concurrency_safe(call_member(step));
    } else if (op == "dedup_exempt") {
      entry = context.executor->dedup_exempt(call_member(step));
    } else if (op == "pre_step") {
      entry = pre_step(context, transcript);
    } else if (op == "request_error") {
      entry = request_error(context, transcript, step);
    } else if (op == "before_completion") {
      entry = before_completion(context, step);
    } else if (op == "post_tool_result") {
      entry = post_tool_result(context, step);
    } else if (op == "wrap_up") {
      entry = context.hooks->wrap_up_may_drop_tools();
    } else if (op == "provider_info") {
      // Logged as a three-element array: provider name, model, and the number of tools in the
      // context.
      entry = {context.provider->provider_name(), context.provider->provider_model(), context.tools.size()};
    } else {
      // An unknown op is logged as text instead of stopping the script, so later steps still run.
      entry = "unknown op " + op;
    }
    log.push_back(std::move(entry));
  }
  // The whole log is serialised compactly into one text message, so a test reads every answer from
  // the turn's history.
  transcript.push_back(make_text_message("probe-log", json::write_compact(log)));
  // History is replaced only after every step has run; the kept jobs are released when the
  // function returns.
  context.history = std::move(transcript);
}

}  // namespace orvanti::agent::testing
