// A small GTK application for the bridge's end-to-end test: the real GTK/WebKit layer and
// dispatcher with command bodies that resolve, send events and finish out of order. It prints the
// state of its open dialogs as it changes, so that tests wait for the dialog rather than sleep, and
// sets a dialog's text entry on a line of its standard input, so that no completion of typed keys
// can change the text. Main thread only.
// Usage: bridge_harness URL   (opens the window "main" on URL; ends on SIGTERM)
//   stdin: `entry TITLE<TAB>TEXT` sets the focused entry of the shown dialog titled TITLE to TEXT.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "desktop_shell/commands/host_commands.h"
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
  CommandResult host_save_text_file(App& app, const SaveTextFileOptions& options) override {
    // The product's own body: the real save dialog, then the real writing of the file.
    return save_text_file(app.dialogs(), options);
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

// The shown dialog titled `title`, or null.
GtkWindow* shown_dialog(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    if (!GTK_IS_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
    if (shown != nullptr && title == shown) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// One line of stdin. The entry's text is set whole: a completion then has no keys to race with, and
// what it may still add shows as a selection in the dialog's report.
gboolean read_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* raw = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(raw);
    return G_SOURCE_REMOVE;  // end of input: the test sends no more
  }
  std::string line(raw, length);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto tab = line.find('\t');
  if (line.rfind("entry ", 0) != 0 || tab == std::string::npos) {
    std::printf("[harness] unknown command: %s\n", line.c_str());
  } else {
    const std::string title = line.substr(6, tab - 6);
    GtkWindow* dialog = shown_dialog(title);
    GtkWidget* focus = dialog != nullptr ? gtk_window_get_focus(dialog) : nullptr;
    if (focus == nullptr || !GTK_IS_ENTRY(focus)) {
      std::printf("[harness] no focused entry in a dialog %s\n", title.c_str());
    } else {
      gtk_entry_set_text(GTK_ENTRY(focus), line.substr(tab + 1).c_str());
      gtk_editable_set_position(GTK_EDITABLE(focus), -1);
    }
  }
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

// Prints `[harness] dialog {title}: entry "{text}"` (the focused text entry, followed by
// " selected" while part of it is selected) or `[harness] dialog {title}: no entry`, and for a
// file chooser ` file={the file it would answer}`, then ` active` while the dialog has the
// keyboard focus, for each shown dialog whenever that changes.
gboolean report_dialogs(gpointer last_seen) {
  auto* last = static_cast<std::string*>(last_seen);
  std::string now;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (!GTK_IS_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    GtkWindow* dialog = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(dialog);
    GtkWidget* focus = gtk_window_get_focus(dialog);
    now += "[harness] dialog " + std::string(title != nullptr ? title : "") + ": ";
    if (focus != nullptr && GTK_IS_ENTRY(focus)) {
      now += "entry \"" + std::string(gtk_entry_get_text(GTK_ENTRY(focus))) + "\"";
      // A selection is the entry's completion offer: Return would take it rather than answer.
      if (gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), nullptr, nullptr)) now += " selected";
    } else {
      now += "no entry";
    }
    if (GTK_IS_FILE_CHOOSER(dialog)) {
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      now += std::string(" file=") + (file != nullptr ? file : "");
      g_free(file);
    }
    if (gtk_window_is_active(dialog)) now += " active";
    now += "\n";
  }
  g_list_free(toplevels);
  if (now != *last) {
    *last = now;
    std::fputs(now.c_str(), stdout);
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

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
    // Like the product, the harness leaves ui_get_zoom and ui_set_locale out (the page checks the
    // refusal); unlike it, it grants ui_set_zoom to drive the web view's zoom.
    if (info.name != "ui_get_zoom" && info.name != "ui_set_locale") grant(std::string(info.name));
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
      static std::string dialogs_seen;
      g_timeout_add(20, &report_dialogs, &dialogs_seen);
      GIOChannel* commands = g_io_channel_unix_new(0);
      g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &read_command, nullptr);
      g_io_channel_unref(commands);  // the watch holds it
      WindowOptions options{"main", url, "Bridge harness", 800, 600, 0, 0, {}};
      auto window = app.create_window(std::move(options));
      if (!window) return orvanti::Unexpected{window.error()};
      return ok();
    };
  });
  return exit.code;
}
