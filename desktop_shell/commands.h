// The web UI's own commands: their names and kinds, their argument records, and the service
// interface that holds their bodies. Thread rules per method below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json/json.h"
#include "desktop_shell/app.h"

namespace orvanti::desktop {

enum class CommandKind { sync, async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

inline constexpr std::array<CommandInfo, 18> kCommands{{
    {"ui_get_zoom", CommandKind::sync},
    {"ui_set_zoom", CommandKind::sync},
    {"ui_set_locale", CommandKind::sync},
    {"host_read_clipboard", CommandKind::sync},
    {"host_read_clipboard_text", CommandKind::sync},
    {"host_select_directory", CommandKind::async},
    {"host_save_text_file", CommandKind::async},
    {"host_capture_screenshot", CommandKind::async},
    {"python_runner_snapshot", CommandKind::sync},
    {"python_runner_cancel", CommandKind::sync},
    {"python_runner_restart", CommandKind::sync},
    {"python_runner_pick_local", CommandKind::sync},
    {"python_runner_use_default", CommandKind::sync},
    {"python_runner_download", CommandKind::async},
    {"python_runner_use_local", CommandKind::async},
    {"app_release_snapshot", CommandKind::sync},
    {"app_release_check", CommandKind::async},
    {"app_release_install", CommandKind::async},
}};

const CommandInfo* find_command(std::string_view name);

struct SelectDirectoryOptions {
  std::optional<std::string> title;
};

struct SaveTextFileOptions {
  std::optional<std::string> title;
  std::optional<std::string> defaultPath;
  std::string content;
};

struct ScreenshotImage {
  std::string pngBase64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A command's outcome: the JSON value it resolves with, or the text it rejects with.
using CommandResult = Expected<json::Value>;
// Where a body that answers later sends its outcome: once, from any thread, possibly before the
// body returns. Dropped without an answer, the invocation is rejected.
using CommandReply = std::function<void(CommandResult)>;

// The bodies of the commands and the exit work of the run-event handler. Sync bodies run on the
// main thread; async bodies run on a worker thread of the task pool. The clipboard reads are sync
// bodies that answer through a reply: they start on the main thread and never wait there, since
// anything that turns the main loop inside a body lets the page's next call run inside it.
// Implementations take their own locks.
class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Registers the shell's managed state; called once by run_shell before the application is built.
  virtual void register_managed_state(ManagedState& state) = 0;
  // Exit work, in this order, for every exit request (main thread).
  // Clipboard reads still waiting end unanswered: what they hold must go while the loop runs.
  virtual void end_clipboard_reads(App&) {}
  virtual void stop_node_host(App& app) = 0;
  virtual void install_pending_update_on_exit(App& app) = 0;

  virtual CommandResult ui_get_zoom(App& app) = 0;
  virtual CommandResult ui_set_zoom(App& app, double scale) = 0;
  virtual CommandResult ui_set_locale(App& app, const std::string& locale) = 0;
  virtual void host_read_clipboard(App& app, CommandReply reply) = 0;
  virtual void host_read_clipboard_text(App& app, CommandReply reply) = 0;
  virtual CommandResult host_select_directory(App& app, const SelectDirectoryOptions& options) = 0;
  virtual CommandResult host_save_text_file(App& app, const SaveTextFileOptions& options) = 0;
  virtual CommandResult host_capture_screenshot(App& app, const ScreenshotImage& image) = 0;
  virtual CommandResult python_runner_snapshot(App& app) = 0;
  virtual CommandResult python_runner_cancel(App& app) = 0;
  virtual CommandResult python_runner_restart(App& app) = 0;
  virtual CommandResult python_runner_pick_local(App& app) = 0;
  virtual CommandResult python_runner_use_default(App& app) = 0;
  virtual CommandResult python_runner_download(App& app, const std::optional<std::string>& url) = 0;
  virtual CommandResult python_runner_use_local(App& app, const std::string& path) = 0;
  virtual CommandResult app_release_snapshot(App& app) = 0;
  virtual CommandResult app_release_check(App& app) = 0;
  virtual CommandResult app_release_install(App& app) = 0;
};

// The services of a build whose command bodies do not exist yet: every command rejects with
// unavailable_text(name), no state is registered, and the exit work has nothing to stop or install.
class UnavailableServices : public ShellServices {
 public:
  void register_managed_state(ManagedState&) override {}
  void stop_node_host(App&) override {}
  void install_pending_update_on_exit(App&) override {}

  CommandResult ui_get_zoom(App&) override;
  CommandResult ui_set_zoom(App&, double) override;
  CommandResult ui_set_locale(App&, const std::string&) override;
  void host_read_clipboard(App&, CommandReply reply) override;
  void host_read_clipboard_text(App&, CommandReply reply) override;
  CommandResult host_select_directory(App&, const SelectDirectoryOptions&) override;
  CommandResult host_save_text_file(App&, const SaveTextFileOptions&) override;
  CommandResult host_capture_screenshot(App&, const ScreenshotImage&) override;
  CommandResult python_runner_snapshot(App&) override;
  CommandResult python_runner_cancel(App&) override;
  CommandResult python_runner_restart(App&) override;
  CommandResult python_runner_pick_local(App&) override;
  CommandResult python_runner_use_default(App&) override;
  CommandResult python_runner_download(App&, const std::optional<std::string>&) override;
  CommandResult python_runner_use_local(App&, const std::string&) override;
  CommandResult app_release_snapshot(App&) override;
  CommandResult app_release_check(App&) override;
  CommandResult app_release_install(App&) override;
};

std::string unavailable_text(std::string_view command);

}  // namespace orvanti::desktop
