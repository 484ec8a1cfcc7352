/*
 * Pure helpers for the tool phase that build dedup keys, fixed results and time-outs. A call's
 * dedup key is its name plus the compact text of its arguments after every object's keys are
 * re-inserted in sorted order. The duplicate, failure and time-out results all leave `success`
 * unset and set needs_followup. The effective time-out starts from the configured value and can
 * only get smaller. Image attachments are moved out of a result's data and replaced by a marker.
 * Previews count UTF-8 characters rather than bytes, and flag copying takes only object-valued
 * "_sandbox" and "_approval" entries.
 */
#include "agent_runtime/engine/tool_records.h"

#include <algorithm>
#include <vector>

#include "common/text/utf8.h"

namespace orvanti::agent {

// Key pointers avoid copying the keys; they stay valid because `value` is never modified here.
// Arrays keep their element order, so [1,2] and [2,1] give different keys. Scalars are returned
// unchanged, so 1 and 1.0 stay distinct.
json::Value canonical_json(const json::Value& value) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // std::string compares as unsigned bytes (char_traits<char>::compare), which is UTF-8 order.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    json::Value out = json::Value::object();
    for (const std::string* key : keys) out[*key] = canonical_json(value.at(*key));
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& element : value) out.push_back(canonical_json(element));
    return out;
  }
  return value;
}

// The id plays no part in the key, so two calls with different ids but the same name and arguments
// collide. That collision is what marks the later call as a duplicate.
std::string tool_dedup_key(const ToolCall& call) {
  return call.name + ":" + json::write_compact(canonical_json(call.arguments));
}

// `success` is left at its default, so the duplicate counts as a failed call. The message names
// the tool so the model can tell which call was repeated.
ToolResult duplicate_result(const ToolCall& call) {
  ToolResult result;
  result.error = "duplicate_call";
  json::Value data = json::Value::object();
  data["duplicate"] = true;
  data["message"] = "You already called `" + call.name +
                    "` with identical arguments in this turn; the result will not change. Continue from the "
                    "existing tool result: use different arguments or a different tool, or reply to the user "
                    "directly with your conclusion \xE2\x80\x94 do not repeat the same call.";
  result.data = std::move(data);
  result.needs_followup = true;
  return result;
}

// Placeholders and executor errors share this shape: only `error` and needs_followup are set, and
// `data` is left empty.
ToolResult failed_tool_result(std::string error) {
  ToolResult result;
  result.error = std::move(error);
  result.needs_followup = true;
  return result;
}

// The data repeats the limit as a number and as text. The event preview therefore shows
// `"timeoutMs": <n>`, which is what the phase tests search for.
ToolResult timeout_result(const ToolCall& call, std::uint64_t timeout_ms) {
  ToolResult result = failed_tool_result("tool_timeout");
  json::Value data = json::Value::object();
  data["timeout"] = true;
  data["timeoutMs"] = timeout_ms;
  data["message"] = "`" + call.name + "` produced no result within " + std::to_string(timeout_ms) +
                    "ms and was cancelled. Do not claim it succeeded; retry with different arguments, use a "
                    "different tool, or continue without it.";
  result.data = std::move(data);
  return result;
}

// The limits are applied in order: the configured value, then the wrap-up value (only while
// wrap-up is active), then the time left under the hard cap. `narrow` keeps the smaller of the
// current and new limits, and it adopts the new limit when none was set yet.
std::optional<std::uint64_t> effective_tool_timeout(const TurnConfig& config, bool wrap_up_active,
                                                    std::uint64_t elapsed_in_turn_ms) {
  std::optional<std::uint64_t> t = config.tool_timeout_ms;
  auto narrow = [&t](std::uint64_t limit) { t = t ? std::min(*t, limit) : limit; };
  if (wrap_up_active && config.wrap_up_tool_timeout_ms) narrow(*config.wrap_up_tool_timeout_ms);
  if (config.wrap_up_hard_cap_ms) {
    const std::uint64_t cap = *config.wrap_up_hard_cap_ms;
    // The comparison comes before the subtraction so an elapsed time past the cap gives 0 instead
    // of wrapping. For example, cap 1000 with elapsed 990 leaves 10, while elapsed 5000 leaves 0.
    const std::uint64_t remaining = elapsed_in_turn_ms >= cap ? 0 : cap - elapsed_in_turn_ms;
    // The floor of 1 means a cap that has already passed still yields 1 ms, never 0. A configured
    // 0 can still come through as 0, because narrowing only ever takes the minimum.
    narrow(std::max<std::uint64_t>(remaining, 1));
  }
  return t;
}

std::optional<std::pair<std::string, std::string>> attach_tool_images(ToolResult& result) {
  if (!result.data || !result.data->is_object()) return std::nullopt;
  json::Value& data = *result.data;
  auto it = data.find("_image");
  if (it == data.end()) return std::nullopt;
  // The value is moved out before `erase` invalidates the iterator. Because the key is erased
  // before `b64` is checked, even an unusable attachment disappears from the data.
  json::Value image = std::move(*it);
  data.erase(it);
  const json::Value* b64 = json::find(image, "b64");
  if (b64 == nullptr || !b64->is_string() || b64->get_ref<const std::string&>().empty()) return std::nullopt;
  const json::Value* media = json::find(image, "media_type");
  // "image/png" is the default only when media_type is absent or not a string. An empty string is
  // passed on as is.
  std::string media_type = media != nullptr && media->is_string() ? media->get<std::string>() : "image/png";
  // This line is reached only for a usable attachment, and it overwrites any existing "pixels"
  // key.
  data["pixels"] = "attached";
  return std::make_pair(b64->get<std::string>(), std::move(media_type));
}

std::string result_preview(const std::string& payload) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  // Each step consumes one character; a byte that fails to decode is skipped alone and still
  // counts as one. For example, 300 two-byte characters (600 bytes) use up the whole payload and
  // come back uncut.
  while (pos < payload.size() && chars < kPreviewChars) {
    if (!utf8::decode_next(payload, pos)) ++pos;
    ++chars;
  }
  if (pos >= payload.size()) return payload;
  // Nothing is appended unless characters remain past the 300th. The cut always falls on the
  // boundary reached by the loop, followed by the ellipsis the header describes.
  return payload.substr(0, pos) + "\xE2\x80\xA6";
}

// Only object values are copied, under names without the leading underscore, so a "_sandbox"
// holding a string is ignored. Missing or non-object data leaves the payload untouched.
void copy_tool_flags(json::Value& payload, const ToolResult& result) {
  if (!result.data || !result.data->is_object()) return;
  const json::Value* sandbox = json::find(*result.data, "_sandbox");
  if (sandbox != nullptr && sandbox->is_object()) payload["sandbox"] = *sandbox;
  const json::Value* approval = json::find(*result.data, "_approval");
  if (approval != nullptr && approval->is_object()) payload["approval"] = *approval;
}

}  // namespace orvanti::agent
