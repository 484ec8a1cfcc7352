// A small GTK application for the bridge's end-to-end test: the real GTK/WebKit layer and
// dispatcher with command bodies that resolve, send events and finish out of order.
// Usage: bridge_harness URL   (opens the window "main" on URL; ends on SIGTERM)
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop_shell/gtk/gtk_app.h"
#include "desktop_shell/shell_run.h"

namespace orvanti::desktop {
namespace {

class HarnessServices : public UnavailableServices {
 public:
  CommandResult python_runner_snapshot(App& app) override {
    std::printf("[harness] body python_runner_snapshot\n");
    std::fflush(stdout);
    app.emit_all("python-runner-state", json::Value::object({{"phase", "idle"}}));
    return json::Value::object({{"phase", "idle"}});
  }
  CommandResult app_release_check(App& app) override {
    // Runs on a worker: the event is sent from there, before the answer.
    app.emit_all("app-update-state", json::Value::object({{"phase", "checking"}}));
    return json::Value::object({{"phase", "idle"}, {"version", "0.2.43"}});
  }
  CommandResult ui_set_zoom(App& app, double scale) override {
    auto window = app.get_window("main");
    if (!window) return orvanti::Unexpected{"no window main"};
    auto done = window->set_zoom(scale);
    if (!done) return orvanti::Unexpected{done.error()};
    return json::Value(scale);
  }
  CommandResult host_select_directory(App& app, const SelectDirectoryOptions& options) override {
    // Runs on a worker: the dialog runs on the main thread while this thread waits.
    auto chosen = app.dialogs().pick_folder(FileDialog{options.title, std::nullopt});
    json::Value paths = json::Value::array();
    if (chosen) paths.push_back(std::get<std::filesystem::path>(*chosen).string());
    return json::Value::object({{"canceled", !chosen.has_value()}, {"filePaths", paths}});
  }
  CommandResult python_runner_pick_local(App& app) override {
    // Runs on the main thread: the dialog runs in a nested loop.
    auto chosen = app.dialogs().pick_file(FileDialog{std::string("Pick a Python"), std::nullopt});
    return chosen ? json::Value(chosen->string()) : json::Value(nullptr);
  }
  CommandResult python_runner_download(App&, const std::optional<std::string>& url) override {
    // The first invocation finishes last.
    const int delay = url == std::optional<std::string>("1") ? 300 : url == std::optional<std::string>("2") ? 150 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return json::Value::object({{"url", url ? json::Value(*url) : json::Value(nullptr)}});
  }
};

AppContext harness_context() {
  AppContext context;
  context.product_name = "Bridge harness";
  context.version = "0.2.43";
  context.package.version = SemanticVersion{0, 2, 43, "", ""};
  auto loopback = std::make_shared<const UrlPattern>(*UrlPattern::compile("http://127.0.0.1:*"));
  auto grant = [&](std::string key) {
    context.access.grants[std::move(key)] = {
        CommandGrant{LocalOrigin{}, {*GlobPattern::compile("main")}, {}, std::nullopt},
        CommandGrant{RemoteOrigin{loopback}, {*GlobPattern::compile("main")}, {}, std::nullopt}};
  };
  for (const CommandInfo& info : kCommands) {
    // The product grants no ui_ command; the harness grants ui_set_zoom to drive the web view's zoom.
    if (info.granted || info.name == "ui_set_zoom") grant(std::string(info.name));
  }
  grant("plugin:app|version");
  return context;
}

}  // namespace
}  // namespace orvanti::desktop

int main(int argc, char** argv) {
  using namespace orvanti::desktop;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bridge_harness URL\n");
    return 2;
  }
  const std::string url = argv[1];
  GtkAppBuilder builder(nullptr);
  HarnessServices services;
  ProductIdentity identity{"harness", "Bridge harness", ".harness", "/"};
  const ShellExit exit = run_shell(builder, services, harness_context(), identity, [url](ProductIdentity) -> SetupHook {
    return [url](App& app) -> VoidResult {
      WindowOptions options{"main", url, "Bridge harness", 800, 600, 0, 0, {}};
      auto window = app.create_window(std::move(options));
      if (!window) return orvanti::Unexpected{window.error()};
      return ok();
    };
  });
  return exit.code;
}
