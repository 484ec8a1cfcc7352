// The application and window interfaces that the shell is written against. The GTK/WebKit layer
// implements them for the real program; tests implement them with fakes (testing/fake_app.h).
// Thread rules are stated per method; "any thread" methods marshal to the main thread themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"
#include "desktop_shell/managed_state.h"
#include "desktop_shell/menu_facility.h"

namespace orvanti::desktop {

using VoidResult = Expected<std::monostate>;
inline VoidResult ok() { return std::monostate{}; }

// What a new web-view window is built with.
struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int inner_width = 800;
  int inner_height = 600;
  int min_width = 0;
  int min_height = 0;
  // Asked on the main thread before every top-level navigation; false cancels it. Empty allows all.
  std::function<bool(std::string_view url)> navigation_guard;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Any thread. Each request reports its own failure; none stops the others.
  virtual VoidResult unminimize() = 0;
  virtual VoidResult show() = 0;
  virtual VoidResult set_focus() = 0;
  virtual VoidResult set_title(const std::string& title) = 0;
  virtual VoidResult set_inner_size(int width, int height) = 0;
  virtual VoidResult set_min_size(int width, int height) = 0;
  virtual VoidResult set_zoom(double factor) = 0;
  // Sends an event to the page shown in this window; listeners registered through the bridge
  // receive it. Fails when the window is gone.
  virtual VoidResult emit(const std::string& event, const json::Value& payload) = 0;
  virtual VoidResult close() = 0;
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };
enum class MessageAnswer { ok, cancel, yes, no, closed };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
  // Custom labels for the buttons, in their order; empty keeps the toolkit's labels.
  std::vector<std::string> labels;
};

struct FileDialog {
  std::optional<std::string> title;
  std::optional<std::string> proposed_name;  // save dialogs only
};

// What the user chose in a folder or save dialog: a local path, or the URI of a place that has
// none (a remote location that the dialog offers).
struct NonLocalChoice {
  std::string uri;
};
using DialogChoice = std::variant<std::filesystem::path, NonLocalChoice>;

// Native dialogs. Any thread: each call blocks its caller until the user closes the dialog (on
// the main thread through a nested loop, elsewhere by waiting for the main thread). nullopt: the
// dialog was cancelled. pick_file answers a choice without a local path as cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual MessageAnswer message(const MessageDialog& dialog) = 0;
  virtual std::optional<DialogChoice> pick_folder(const FileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) = 0;
  virtual std::optional<DialogChoice> save_file(const FileDialog& dialog) = 0;
};

// The application handle.
class App {
 public:
  virtual ~App() = default;
  // Any thread.
  virtual ManagedState& state() = 0;
  // Any thread. Runs `task` on the main thread later; false when the loop has ended.
  virtual bool post_to_main(std::function<void()> task) = 0;
  // Any thread. True once the event loop has ended: from then on every call that needs the loop
  // fails at once, so long waits check it to give up early.
  virtual bool has_ended() const = 0;
  // Any thread. Runs `work` on a thread of its own, named `name`, which nobody joins; the
  // application object is not destroyed before `work` has returned (its destruction waits), so the
  // work may hold a reference to it. Work that may wait long watches has_ended(). Fails, running
  // nothing, when no thread can be started.
  virtual VoidResult spawn_detached(const std::string& name, std::function<void()> work) = 0;
  // Any thread. Ends the event loop with `code`. The first request wins; the run-event handler sees
  // it before the loop ends. Later requests are ignored.
  virtual void request_exit(int code) = 0;
  // Any thread. Ends the loop like an exit with code 0, then starts the program anew.
  virtual void request_restart() = 0;
  // Any thread.
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Any thread except inside a main-thread callback that another thread waits on. Fails when the
  // label is taken or the window cannot be built.
  virtual Expected<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  // Any thread. Sends an event to every window's page.
  virtual void emit_all(const std::string& event, const json::Value& payload) = 0;
  virtual Dialogs& dialogs() = 0;
  // The application menu: built and set on the main thread; its entries change from any thread.
  virtual MenuFacility& menus() = 0;
  // Any thread. Where the program's own resources lie, and the user's home folder.
  virtual std::filesystem::path resource_dir() const = 0;
  virtual std::filesystem::path home_dir() const = 0;
};

// Run events, delivered on the main thread to the handler given to the event loop.
struct ReadyEvent {};
struct WindowDestroyedEvent {
  std::string label;
};
struct ExitRequestedEvent {
  int code = 0;
};
using RunEvent = std::variant<ReadyEvent, WindowDestroyedEvent, ExitRequestedEvent>;

}  // namespace orvanti::desktop
