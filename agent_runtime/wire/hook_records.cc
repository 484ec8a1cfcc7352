/*
 * Builds the compact JSON requests sent to the hooks and reads their replies into the typed
 * outcomes of hook_records.h. Every reader except read_exec_tool_reply goes through parse_or_null,
 * so a reply that is not JSON behaves like an object with no keys. Each field is taken only when
 * its JSON type matches exactly; any other value falls back to the field's default rather than
 * failing the reply. Kinds are matched case-sensitively, so "Retry" is not "retry".
 */
#include "agent_runtime/wire/hook_records.h"

#include <limits>
#include <utility>

#include "agent_runtime/wire/json_fields.h"

namespace orvanti::agent {
namespace {

// A parse failure becomes JSON null, on which every json::find returns nullptr, so callers never
// see the parse error.
json::Value parse_or_null(std::string_view reply) {
  auto value = json::parse(reply);
  return value ? std::move(value).value() : json::Value(nullptr);
}

// Exact, case-sensitive comparison; a missing or non-string "kind" is never a match.
bool kind_is(const json::Value& reply, const char* word) {
  const json::Value* kind = json::find(reply, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == word;
}

// An array whose elements all read as messages; anything else (null included) is absent.
std::optional<std::vector<ChatMessage>> messages_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  // parse_messages fails as a whole when any element does not read, so one bad message drops the
  // entire list rather than just that element.
  auto messages = parse_messages(*v);
  if (!messages) return std::nullopt;
  return std::move(messages).value();
}

}  // namespace

std::string pre_step_request(const std::vector<ChatMessage>& transcript) {
  return write_messages_compact(transcript);
}

std::optional<HookDecision> parse_hook_decision(const json::Value& value) {
  // A note without a string "action" yields nullopt and the caller skips it, so in a notes array
  // holding {"reason":"x"} and 5 both are dropped.
  auto action = string_at(value, "action");
  if (!action) return std::nullopt;
  HookDecision note;
  note.action = std::move(*action);
  note.reason = string_at(value, "reason").value_or("");
  note.value = string_at(value, "value");
  // Any number is accepted and read as double, so an integer 1 gives 1.0.
  if (const json::Value* p = json::find(value, "probability"); p != nullptr && p->is_number()) {
    note.probability = p->get<double>();
  }
  return note;
}

PreStepOutcome read_pre_step_reply(std::string_view reply_text) {
  const json::Value reply = parse_or_null(reply_text);
  // Checked before "kind", so {"ok":false,"kind":"reject","reason":"r"} refuses with the "error"
  // text or the fixed default, never with "r". Only a boolean false counts; "ok":true or a
  // non-boolean falls through.
  if (const json::Value* ok = json::find(reply, "ok"); ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    return PreStepRefusal{string_at(reply, "error").value_or("pre_step callback failed")};
  }
  // A present but empty reason is kept as ""; only a missing or non-string one takes the default
  // text.
  if (kind_is(reply, "reject")) return PreStepRefusal{string_at(reply, "reason").value_or("rejected by pre_step hook")};
  PreStepReply out;
  // The two annotations are read before the loop below because each append gets its own copy of
  // them.
  out.append_reason = string_at(reply, "append_reason");
  out.append_action = string_at(reply, "append_action");
  if (auto appends = messages_at(reply, "appends")) {
    for (ChatMessage& message : *appends) {
      out.appends.push_back(PreStepAppend{std::move(message), out.append_action, out.append_reason});
    }
  }
  out.rewrite = messages_at(reply, "rewrite");
  out.reason = string_at(reply, "reason");
  // The default matches PreStepReply's initializer, so a numeric action still reads as "append".
  out.action = string_at(reply, "action").value_or("append");
  // Only a non-negative integer up to 2^32-1 is taken; -1, 5.0 and 4294967296 all leave the count
  // at 0.
  if (const json::Value* count = json::find(reply, "appended_count");
      count != nullptr && count->is_number_unsigned() &&
      count->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    out.appended_count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  }
  out.pre_tokens = signed_at(reply, "pre_tokens");
  out.post_tokens = signed_at(reply, "post_tokens");
  out.tool_choice = string_at(reply, "tool_choice");
  if (const json::Value* honored = json::find(reply, "tool_choice_honored"); honored != nullptr && honored->is_boolean()) {
    out.tool_choice_honored = honored->get<bool>();
  }
  if (const json::Value* notes = json::find(reply, "notes"); notes != nullptr && notes->is_array()) {
    for (const json::Value& note : *notes) {
      // Elements that do not read as notes are skipped one by one, unlike appends, where one bad
      // element drops the whole list.
      if (auto decision = parse_hook_decision(note)) out.notes.push_back(std::move(*decision));
    }
  }
  return out;
}

std::string request_error_request(const ProviderError& error, const std::vector<ChatMessage>& transcript,
                                  std::uint32_t round_index) {
  json::Value out = json::Value::object();
  out["error"] = provider_error_to_json(error);
  out["transcript"] = messages_to_json(transcript);
  out["round_index"] = round_index;
  return json::write_compact(out);
}

RequestErrorDecision read_request_error_reply(std::string_view reply_text, const ProviderError& error) {
  const json::Value reply = parse_or_null(reply_text);
  if (kind_is(reply, "retry")) {
    RequestErrorRetry retry;
    // Only an unsigned integer is taken, so 1500.0 leaves the delay at 0; any value up to 2^64-1
    // is kept whole.
    if (const json::Value* delay = json::find(reply, "delay_ms"); delay != nullptr && delay->is_number_unsigned()) {
      retry.delay_ms = delay->get<std::uint64_t>();
    }
    retry.reason = string_at(reply, "reason").value_or("");
    retry.rewrite = messages_at(reply, "rewrite");
    return retry;
  }
  // Anything but kind "retry", including {"ok":false,...} and unparsable text, gives up; the
  // provider's own message is used when the reply has no string reason.
  return RequestErrorGiveUp{string_at(reply, "reason").value_or(error.message)};
}

std::string before_completion_request(const BeforeCompletionRequest& request) {
  json::Value out = json::Value::object();
  out["status"] = request.status;
  out["reason"] = request.reason;
  out["content"] = request.content;
  out["round_index"] = request.round_index;
  // Keys are written in this order, had_tool_calls before the two counts, and the test compares
  // the exact string.
  out["had_tool_calls"] = request.had_tool_calls;
  out["tool_calls_used"] = request.tool_calls_used;
  out["tool_successes"] = request.tool_successes;
  return json::write_compact(out);
}

CompletionDecision read_before_completion_reply(std::string_view reply_text) {
  const json::Value reply = parse_or_null(reply_text);
  const bool narrate = kind_is(reply, "narrate");
  // Accept is the result for any reply whose kind is not exactly "narrate" or "retry", including
  // empty text.
  if (!narrate && !kind_is(reply, "retry")) return CompletionAccept{};
  std::string message = string_at(reply, "message").value_or("");
  std::string reason = string_at(reply, "reason").value_or("");
  if (narrate) return CompletionNarrate{std::move(message), std::move(reason)};
  return CompletionRetry{std::move(message), std::move(reason)};
}

std::string post_tool_result_request(const ToolResult& result, const ToolCall& call) {
  json::Value out = json::Value::object();
  out["result"] = tool_result_to_json(result);
  out["call"] = tool_call_to_json(call);
  return json::write_compact(out);
}

ToolResult read_post_tool_result_reply(std::string_view reply_text, ToolResult sent) {
  const json::Value reply = parse_or_null(reply_text);
  const json::Value* candidate = json::find(reply, "result");
  // Without a "result" key the whole reply is read as the result, so {} replaces `sent` with a
  // default result and {"madeProgress":true} becomes a result whose data is only the mark.
  if (candidate == nullptr) candidate = &reply;
  auto replaced = parse_tool_result(*candidate);
  // A candidate that does not read as a tool result (a number, or null from unparsable text) keeps
  // `sent` unchanged.
  ToolResult kept = replaced ? std::move(replaced).value() : std::move(sent);
  if (const json::Value* progress = json::find(reply, "madeProgress");
      progress != nullptr && progress->is_boolean() && progress->get<bool>()) {
    // Absent data becomes an empty object so the mark has a place to go; data of any other
    // non-object type is left untouched.
    if (!kept.data) kept.data = json::Value::object();
    // Assigning the key overwrites an existing one in its position and otherwise adds it after the
    // existing keys.
    if (kept.data->is_object()) {
      (*kept.data)["_nativeMadeProgress"] = true;
    }
  }
  return kept;
}

Expected<ToolResult> read_exec_tool_reply(std::string_view reply_text) {
  auto reply = json::parse(reply_text);
  // Unlike the other readers, text that is not JSON is an error carrying the parser's message.
  if (!reply) return Unexpected{reply.error()};
  if (const json::Value* ok = json::find(*reply, "ok"); ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    return Unexpected{string_at(*reply, "error").value_or("tool executor failed")};
  }
  const json::Value* result = json::find(*reply, "result");
  // A missing "result" is read as null, which parse_tool_result rejects, so {"ok":true} alone
  // fails.
  return parse_tool_result(result != nullptr ? *result : json::Value(nullptr));
}

}  // namespace orvanti::agent
