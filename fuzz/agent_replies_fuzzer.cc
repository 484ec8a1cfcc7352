// Fuzzes the readers of the host callables' replies: pre-step, request-error, before-completion
// and post-tool hooks, the executor, the stream start and its frames, and control polls. Each
// reader gets the input as the reply text. Properties:
// - every reader is total: any text gives a reading, never a crash or an escaping exception;
// - a reading depends on the reply's value, not its spelling: the text re-written compactly
//   reads the same;
// - text that is not JSON gives each reader its documented default;
// - control polls keep exactly the string steers, in order, and only real booleans;
//   before-completion answers follow "kind"; a progress mark lands only on object data;
//   an unknown frame kind is named without raw control characters.
#include <cstdint>
#include <string>
#include <variant>

#include "agent_runtime/wire/hook_records.h"
#include "agent_runtime/wire/host_records.h"
#include "agent_runtime/wire/provider_records.h"
#include "common/json/json.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace agent = orvanti::agent;
namespace json = orvanti::json;
using orvanti::fuzz::fail;

constexpr std::string_view kProvider = "prov";

agent::ToolResult sent_result() {
  agent::ToolResult sent;
  sent.success = true;
  sent.data = json::Value::object();
  sent.message = "sent";
  return sent;
}

agent::ProviderError request_error() {
  agent::ProviderError error;
  error.message = "overloaded";
  error.kind = agent::ProviderErrorKind::server;
  return error;
}

bool same(const orvanti::Expected<agent::ToolResult>& a, const orvanti::Expected<agent::ToolResult>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

// Every reader on one text; `other` is the same value spelled differently when there is one.
void read_all(std::string_view input, std::string_view text, std::string_view other) {
  const auto pre = agent::read_pre_step_reply(text);
  const auto error = agent::read_request_error_reply(text, request_error());
  const auto completion = agent::read_before_completion_reply(text);
  const auto post = agent::read_post_tool_result_reply(text, sent_result());
  const auto exec = agent::read_exec_tool_reply(text);
  const auto start = agent::read_start_reply(kProvider, text);
  const auto frame = agent::read_stream_frame(kProvider, text);
  const auto poll = agent::read_control_poll_reply(text);
  if (other.data() == nullptr) return;
  if (!(agent::read_pre_step_reply(other) == pre)) fail("pre-step reading depends on spelling", input);
  if (!(agent::read_request_error_reply(other, request_error()) == error)) fail("request-error reading depends on spelling", input);
  if (!(agent::read_before_completion_reply(other) == completion)) fail("before-completion reading depends on spelling", input);
  if (!(agent::read_post_tool_result_reply(other, sent_result()) == post)) fail("post-tool reading depends on spelling", input);
  if (!same(agent::read_exec_tool_reply(other), exec)) fail("executor reading depends on spelling", input);
  if (!(agent::read_start_reply(kProvider, other) == start)) fail("start reading depends on spelling", input);
  if (!(agent::read_stream_frame(kProvider, other) == frame)) fail("frame reading depends on spelling", input);
  if (!(agent::read_control_poll_reply(other) == poll)) fail("control reading depends on spelling", input);
}

void check_defaults(std::string_view input) {
  if (!(agent::read_pre_step_reply(input) == agent::PreStepOutcome{agent::PreStepReply{}})) {
    fail("non-JSON pre-step reply is not the default", input);
  }
  const auto error = agent::read_request_error_reply(input, request_error());
  if (!(error == agent::RequestErrorDecision{agent::RequestErrorGiveUp{"overloaded"}})) {
    fail("non-JSON request-error reply does not give up with the error's message", input);
  }
  if (!std::holds_alternative<agent::CompletionAccept>(agent::read_before_completion_reply(input))) {
    fail("non-JSON before-completion reply is not an accept", input);
  }
  if (!(agent::read_post_tool_result_reply(input, sent_result()) == sent_result())) {
    fail("non-JSON post-tool reply does not keep the sent result", input);
  }
  if (agent::read_exec_tool_reply(input)) fail("non-JSON executor reply accepted", input);
  if (!std::holds_alternative<agent::ProviderError>(agent::read_start_reply(kProvider, input))) {
    fail("non-JSON start reply gave a stream", input);
  }
  if (!std::holds_alternative<agent::ProviderError>(agent::read_stream_frame(kProvider, input))) {
    fail("non-JSON frame is not an error", input);
  }
  if (!(agent::read_control_poll_reply(input) == agent::ControlPollResult{})) {
    fail("non-JSON control reply is not empty", input);
  }
}

void check_meanings(std::string_view input, const json::Value& value) {
  // Control polls.
  agent::ControlPollResult expected;
  if (value.is_object()) {
    if (const json::Value* steers = json::find(value, "steers"); steers != nullptr && steers->is_array()) {
      for (const json::Value& steer : *steers) {
        if (steer.is_string()) expected.steers.push_back(steer.get<std::string>());
      }
    }
    const json::Value* cancel = json::find(value, "cancel");
    const json::Value* interrupt = json::find(value, "interrupt");
    expected.cancel = cancel != nullptr && cancel->is_boolean() && cancel->get<bool>();
    expected.interrupt = interrupt != nullptr && interrupt->is_boolean() && interrupt->get<bool>();
  }
  if (!(agent::read_control_poll_reply(input) == expected)) fail("control reply read wrongly", input);

  // Before-completion answers follow "kind".
  const json::Value* kind = json::find(value, "kind");
  const std::string kind_text = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "";
  const auto completion = agent::read_before_completion_reply(input);
  const bool want_retry = kind_text == "retry", want_narrate = kind_text == "narrate";
  if (std::holds_alternative<agent::CompletionRetry>(completion) != want_retry ||
      std::holds_alternative<agent::CompletionNarrate>(completion) != want_narrate) {
    fail("before-completion decision does not follow kind", input);
  }

  // A progress mark lands only on object data.
  const auto post = agent::read_post_tool_result_reply(input, sent_result());
  const json::Value* progress = json::find(value, "madeProgress");
  if (progress != nullptr && progress->is_boolean() && progress->get<bool>() && post.data && post.data->is_object() &&
      json::find(*post.data, "_nativeMadeProgress") == nullptr) {
    fail("progress mark missing on object data", input);
  }
  if (post.data && post.data->is_null()) fail("post-tool result keeps null data", input);

  // Frames: "done" ends the stream unless "ok" is false; an unknown kind is named safely.
  const auto frame = agent::read_stream_frame(kProvider, input);
  const json::Value* ok = json::find(value, "ok");
  const bool failed = ok != nullptr && ok->is_boolean() && !ok->get<bool>();
  if (!failed && kind_text == "done" && !std::holds_alternative<agent::StreamEnd>(frame)) {
    fail("done frame not read as the end", input);
  }
  if (const auto* error = std::get_if<agent::ProviderError>(&frame)) {
    if (error->message.find("unknown stream frame") != std::string::npos) {
      for (char c : error->message) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fail("frame kind named with a raw control character", input, error->message);
        }
      }
    }
    auto written = json::parse(json::write_compact(agent::provider_error_to_json(*error)));
    if (!written) fail("provider error does not write as JSON", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(input);
  if (!parsed) {
    read_all(input, input, {});
    check_defaults(input);
    return 0;
  }
  const std::string respelled = json::write_spaced(*parsed);
  read_all(input, input, respelled);
  check_meanings(input, *parsed);
  return 0;
}
