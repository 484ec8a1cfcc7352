// Framework commands served by the shell.
#include "desktop_shell/framework_commands.h"

#include <algorithm>
#include <atomic>

#include "desktop_shell/command_args.h"

namespace orvanti::desktop {
namespace {

bool is_event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

Expected<std::string> read_event_name(const json::Value& args, std::string_view command) {
  auto name = read_text_arg(args, command, "event");
  if (!name) return name;
  if (name->empty() || !std::all_of(name->begin(), name->end(), is_event_name_char)) {
    return Unexpected{invalid_args_text(
        "event", command, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")};
  }
  return name;
}

const json::Value& payload_of(const json::Value& args) {
  static const json::Value kNull = nullptr;
  const json::Value* payload = json::find(args, "payload");
  return payload != nullptr ? *payload : kNull;
}

// An event target: a window label, or {"kind": "Any"} for every window, or an object with a label.
struct EventTarget {
  bool any = false;
  std::string label;
};

Expected<EventTarget> read_target(const json::Value& args, std::string_view command) {
  const json::Value* target = json::find(args, "target");
  if (target == nullptr) return Unexpected{invalid_args_text("target", command, "command " + std::string(command) +
                                                                                   " missing required key target")};
  if (target->is_string()) return EventTarget{false, target->get<std::string>()};
  if (target->is_object()) {
    const json::Value* kind = json::find(*target, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "Any") {
      return EventTarget{true, {}};
    }
    const json::Value* label = json::find(*target, "label");
    if (label != nullptr && label->is_string()) return EventTarget{false, label->get<std::string>()};
  }
  return Unexpected{invalid_args_text("target", command, "expected a window label or an event target")};
}

CommandResult serve(App& app, const AppContext& context, const std::string& key, const json::Value& args) {
  if (key == "plugin:app|name") return json::Value(context.product_name);
  if (key == "plugin:app|version") return json::Value(context.package.version.to_string());
  if (key == "plugin:app|identifier") return json::Value(context.identifier);
  if (key == "plugin:event|emit") {
    auto event = read_event_name(args, key);
    if (!event) return Unexpected{event.error()};
    app.emit_all(*event, payload_of(args));
    return json::Value(nullptr);
  }
  if (key == "plugin:event|emit_to") {
    auto target = read_target(args, key);
    if (!target) return Unexpected{target.error()};
    auto event = read_event_name(args, key);
    if (!event) return Unexpected{event.error()};
    if (target->any) {
      app.emit_all(*event, payload_of(args));
    } else if (auto window = app.get_window(target->label)) {
      // A window that has gone meanwhile has no one to hear the event; that is not the sender's error.
      (void)window->emit(*event, payload_of(args));
    }
    return json::Value(nullptr);
  }
  if (key == "plugin:event|listen") {
    // Every event sent to a window reaches its page; the page's callbacks are registered with
    // window.velmora.listen. The id lets the page pair a later unlisten with this call.
    auto event = read_event_name(args, key);
    if (!event) return Unexpected{event.error()};
    static std::atomic<std::uint64_t> next_id{1};
    return json::Value(next_id.fetch_add(1));
  }
  if (key == "plugin:event|unlisten") {
    auto event = read_event_name(args, key);
    if (!event) return Unexpected{event.error()};
    return json::Value(nullptr);
  }
  return Unexpected{unavailable_text(key)};
}

}  // namespace

void serve_framework_command(App& app, const AppContext& context, Invocation invocation) {
  invocation.responder->answer(serve(app, context, invocation.command, invocation.args));
}

}  // namespace orvanti::desktop
