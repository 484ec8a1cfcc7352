// Fuzzes the bridge's envelope and the argument reading of the 18 commands: a page's message is
// read, checked against the access table and handed to the dispatcher, as the shell does it.
// Properties:
// - a message (a header line, then the arguments' JSON text) is the page's own exactly when its
//   header is a JSON object carrying the page's secret; without it nothing is answered; a
//   malformed own message is refused by its id when it has one;
// - every call gets exactly one answer, after its asynchronous task has run: the body's result
//   (the body ran once, with its arguments read) or a refusal with one of the documented texts:
//   "Command {name} not allowed by ACL" for names outside the table, or "invalid args `{key}` for
//   command `{name}`: {reason}", with the documented reason for a missing required key.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/access_control.h"
#include "desktop_shell/bridge_protocol.h"
#include "desktop_shell/command_args.h"
#include "desktop_shell/dispatcher.h"
#include "desktop_shell/testing/fake_app.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop;
using orvanti::fuzz::fail;
namespace json = orvanti::json;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kFrameworkKey = "plugin:app|name";

// Each body records that it ran and resolves with its name.
class RecordingServices : public UnavailableServices {
 public:
  std::vector<std::string> calls;
  CommandResult ui_get_zoom(App&) override { return hit("ui_get_zoom"); }
  CommandResult ui_set_zoom(App&, double) override { return hit("ui_set_zoom"); }
  CommandResult ui_set_locale(App&, const std::string&) override { return hit("ui_set_locale"); }
  void host_read_clipboard(App&, CommandReply reply) override { reply(hit("host_read_clipboard")); }
  void host_read_clipboard_text(App&, CommandReply reply) override { reply(hit("host_read_clipboard_text")); }
  CommandResult host_select_directory(App&, const SelectDirectoryOptions&) override {
    return hit("host_select_directory");
  }
  CommandResult host_save_text_file(App&, const SaveTextFileOptions&) override { return hit("host_save_text_file"); }
  CommandResult host_capture_screenshot(App&, const ScreenshotImage&) override {
    return hit("host_capture_screenshot");
  }
  CommandResult python_runner_snapshot(App&) override { return hit("python_runner_snapshot"); }
  CommandResult python_runner_cancel(App&) override { return hit("python_runner_cancel"); }
  CommandResult python_runner_restart(App&) override { return hit("python_runner_restart"); }
  CommandResult python_runner_pick_local(App&) override { return hit("python_runner_pick_local"); }
  CommandResult python_runner_use_default(App&) override { return hit("python_runner_use_default"); }
  CommandResult python_runner_download(App&, const std::optional<std::string>&) override {
    return hit("python_runner_download");
  }
  CommandResult python_runner_use_local(App&, const std::string&) override { return hit("python_runner_use_local"); }
  CommandResult app_release_snapshot(App&) override { return hit("app_release_snapshot"); }
  CommandResult app_release_check(App&) override { return hit("app_release_check"); }
  CommandResult app_release_install(App&) override { return hit("app_release_install"); }

 private:
  CommandResult hit(std::string name) {
    calls.push_back(name);
    return json::Value(std::move(name));
  }
};

class QueuedTasks : public TaskRunner {
 public:
  bool spawn(std::function<void()> task) override {
    queue.push_back(std::move(task));
    return true;
  }
  std::deque<std::function<void()>> queue;
};

// Every command of the table and one framework command, for the application's own content in
// the window "main".
const AccessControl& access() {
  static const AccessControl table = [] {
    AccessControl a;
    auto grant = [&](std::string_view key) {
      CommandGrant g{LocalOrigin{}, {*GlobPattern::compile("main")}, {}, std::nullopt};
      a.grants[std::string(key)].push_back(std::move(g));
    };
    for (const CommandInfo& info : kCommands) grant(info.name);
    grant(kFrameworkKey);
    return a;
  }();
  return table;
}

std::string_view required_key(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"ui_set_zoom", "scale"},
      {"ui_set_locale", "locale"},
      {"host_select_directory", "options"},
      {"host_save_text_file", "options"},
      {"host_capture_screenshot", "image"},
      {"python_runner_use_local", "path"},
  };
  for (const auto& [name, key] : kKeys) {
    if (name == command) return key;
  }
  return {};
}

bool in_table(std::string_view command) {
  for (const CommandInfo& info : kCommands) {
    if (info.name == command) return true;
  }
  return false;
}

void check_call(std::string_view text, const BridgeCall& call) {
  testing::BasicFakeApp<> app;
  RecordingServices services;
  QueuedTasks tasks;
  std::vector<CommandResult> answers;
  auto responder = std::make_shared<Responder>([&](CommandResult r) { answers.push_back(std::move(r)); });
  route_bridge_call(
      access(), [&](Invocation i) { return invoke_command(app, services, tasks, std::move(i)); },
      [&](Invocation i) { i.responder->answer(json::Value("framework")); },
      Invocation{call.command, call.args, "main", std::string(kLocalStartUrl), responder, call.repeated_keys});
  responder.reset();  // the shell keeps no reference of its own once the call is handed over
  while (!tasks.queue.empty()) {
    auto task = std::move(tasks.queue.front());
    tasks.queue.pop_front();
    task();
  }
  if (answers.size() != 1) fail("a call did not get exactly one answer", text, std::to_string(answers.size()));
  const CommandResult& answer = answers.front();
  const std::string& name = call.command;
  if (name == kFrameworkKey) {
    if (!answer || *answer != json::Value("framework")) fail("framework command answered elsewhere", text);
    return;
  }
  if (!in_table(name)) {
    if (answer || answer.error() != not_allowed_text(name)) fail("name outside the table not refused by the ACL", text);
    return;
  }
  if (answer) {
    if (services.calls != std::vector<std::string>{name} || *answer != json::Value(name)) {
      fail("result does not come from the command's body", text);
    }
    return;
  }
  if (!services.calls.empty()) fail("a body ran for a refused call", text);
  const std::string& error = answer.error();
  const std::string_view key = required_key(name);
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
  if (key.empty() || !error.starts_with(prefix)) fail("refusal text is not the documented one", text, error);
  if (!call.args.contains(std::string(key)) &&
      error != invalid_args_text(key, name, "command " + name + " missing required key " + std::string(key))) {
    fail("missing key not refused as missing", text, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const BridgeMessage message = read_bridge_message(text, kSecret);
  // The envelope: a header line, then the arguments' JSON text.
  const std::size_t newline = text.find('\n');
  const std::string_view header_text = text.substr(0, newline);
  {
    const auto header = json::parse(replace_lone_surrogate_escapes(header_text));
    const json::Value* secret = header && header->is_object() ? json::find(*header, "secret") : nullptr;
    const bool own = secret != nullptr && secret->is_string() && secret->get<std::string>() == kSecret;
    const bool answered =
        message.kind == BridgeMessage::Kind::call || message.kind == BridgeMessage::Kind::malformed;
    if (own != answered) fail("secret check differs from the message's", text);
    if (message.kind == BridgeMessage::Kind::malformed) {
      const json::Value* id = json::find(*header, "id");
      if (message.id.has_value() !=
          (id != nullptr && id->is_number_unsigned() && id->get<std::uint64_t>() <= (1ull << 53) - 1)) {
        fail("malformed message's id read wrongly", text);
      }
    }
  }
  if (message.kind == BridgeMessage::Kind::malformed) {
    if (message.error.empty()) fail("malformed message without a reason", text);
    // The refusal that goes back to the page must be a script whatever the reason.
    if (message.id && answer_script(kSecret, *message.id, orvanti::Unexpected{message.error}).empty()) {
      fail("no answer script for a malformed message", text);
    }
  }
  if (message.kind != BridgeMessage::Kind::call) return 0;
  if (message.call.id != *message.id || !message.call.args.is_object()) fail("call read wrongly", text);
  check_call(text, message.call);
  return 0;
}
