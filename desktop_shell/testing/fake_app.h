// Fakes of the application and window interfaces for tests that need no display. Main-thread
// callbacks run when the test calls run_posted(); everything is recorded for assertions.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_shell/app.h"
#include "desktop_shell/detached_tasks.h"

namespace orvanti::desktop::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  VoidResult unminimize() override { return record("unminimize"); }
  VoidResult show() override { return record("show"); }
  VoidResult set_focus() override { return record("focus"); }
  VoidResult set_title(const std::string&) override { return record("title"); }
  VoidResult set_inner_size(int, int) override { return record("inner_size"); }
  VoidResult set_min_size(int, int) override { return record("min_size"); }
  VoidResult set_zoom(double factor) override {
    auto done = record("zoom");
    if (done) zoom = factor;
    return done;
  }
  VoidResult emit(const std::string& event, const json::Value&) override { return record("emit " + event); }
  VoidResult close() override { return record("close"); }

  std::vector<std::string> calls;
  double zoom = 1.0;  // the last factor set successfully
  // Names of requests that fail (they are still recorded).
  std::vector<std::string> failing;

 private:
  VoidResult record(const std::string& call) {
    calls.push_back(call);
    for (const std::string& name : failing) {
      if (name == call) return Unexpected{call + " failed"};
    }
    return ok();
  }
  std::string label_;
};

class FakeDialogs : public Dialogs {
 public:
  // Any thread; the dialogs shown so far.
  MessageAnswer message(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(dialog);
    shown_.notify_all();
    return MessageAnswer::ok;
  }
  std::vector<MessageDialog> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The dialogs shown so far, once there are `count` of them or 10 s have passed (for dialogs
  // shown from threads of their own).
  std::vector<MessageDialog> wait_for_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    shown_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::optional<DialogChoice> pick_folder(const FileDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const FileDialog&) override { return std::nullopt; }
  std::optional<DialogChoice> save_file(const FileDialog&) override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::vector<MessageDialog> messages_;
};

// Records every entry built and the menu set; entries remember their text and enabled state.
class FakeMenuEntry : public MenuEntry {
 public:
  FakeMenuEntry(std::string item_id, std::string initial_text, std::string item_accelerator)
      : id(std::move(item_id)), text(std::move(initial_text)), accelerator(std::move(item_accelerator)) {}
  VoidResult set_text(const std::string& new_text) override {
    std::lock_guard lock(mutex);
    if (fail_changes) return Unexpected{"cannot change " + id};
    text = new_text;
    return ok();
  }
  VoidResult set_enabled(bool value) override {
    std::lock_guard lock(mutex);
    if (fail_changes) return Unexpected{"cannot change " + id};
    enabled = value;
    return ok();
  }
  std::string current_text() {
    std::lock_guard lock(mutex);
    return text;
  }
  bool is_enabled() {
    std::lock_guard lock(mutex);
    return enabled;
  }

  const std::string id;  // empty for a submenu
  std::string text;
  const std::string accelerator;
  bool enabled = true;
  bool fail_changes = false;
  std::vector<MenuElement> elements;  // a submenu's entries
  std::mutex mutex;
};

class FakeMenuFacility : public MenuFacility {
 public:
  Expected<std::shared_ptr<MenuEntry>> item(const std::string& id, const std::string& text,
                                            const std::string& accelerator) override {
    auto entry = std::make_shared<FakeMenuEntry>(id, text, accelerator);
    items[id] = entry;
    return std::shared_ptr<MenuEntry>(entry);
  }
  Expected<std::shared_ptr<MenuEntry>> submenu(const std::string& text, std::vector<MenuElement> elements) override {
    auto entry = std::make_shared<FakeMenuEntry>("", text, "");
    entry->elements = std::move(elements);
    submenus.push_back(entry);
    return std::shared_ptr<MenuEntry>(entry);
  }
  VoidResult set_menu(std::vector<std::shared_ptr<MenuEntry>> bar) override {
    if (fail_set_menu) return Unexpected{"the menu cannot be set"};
    menu = std::move(bar);
    return ok();
  }
  void set_event_handler(MenuEventHandler new_handler) override { handler = std::move(new_handler); }

  std::map<std::string, std::shared_ptr<FakeMenuEntry>> items;
  std::vector<std::shared_ptr<FakeMenuEntry>> submenus;
  std::vector<std::shared_ptr<MenuEntry>> menu;
  MenuEventHandler handler;
  bool fail_set_menu = false;
};

// `Base` is App or an interface derived from it (a runnable application in shell tests).
// Detached work runs for real; the fake's destruction waits for it, as the real application's does.
template <class Base = App>
class BasicFakeApp : public Base {
 public:
  ~BasicFakeApp() override { tasks_.wait_all(); }
  ManagedState& state() override { return state_; }
  bool post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    posted_.push_back(std::move(task));
    return true;
  }
  bool has_ended() const override {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  VoidResult spawn_detached(const std::string& name, std::function<void()> work) override {
    return tasks_.spawn(name, std::move(work));
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_requests.push_back(code);
  }
  void request_restart() override { restart_requested = true; }
  std::shared_ptr<Window> get_window(const std::string& label) override {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second;
  }
  Expected<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    if (windows.count(options.label)) return Unexpected{"a window labelled " + options.label + " exists"};
    auto window = std::make_shared<FakeWindow>(options.label);
    windows[options.label] = window;
    window_options[options.label] = std::move(options);
    return std::shared_ptr<Window>(window);
  }
  void emit_all(const std::string& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    emitted.push_back(event);
    payloads.push_back(payload);
  }
  Dialogs& dialogs() override { return dialogs_; }
  MenuFacility& menus() override { return menu_facility; }
  std::filesystem::path resource_dir() const override { return "/fake/resources"; }
  std::filesystem::path home_dir() const override { return home; }

  // Any thread.
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exit_requests;
  }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  // Waits for every detached task. A derived fake whose own members the tasks may use calls it
  // first in its destructor; this class's destructor calls it anyway.
  void join_detached() { tasks_.wait_all(); }
  // Any thread. Ends the loop: has_ended() turns true and posting fails; tasks not run are dropped.
  void end_loop() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(posted_);
  }

  // Runs the tasks posted so far, in order; returns how many ran.
  size_t run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::map<std::string, WindowOptions> window_options;  // as each window was created
  std::vector<int> exit_requests;
  std::filesystem::path home = "/fake/home";
  std::vector<std::string> emitted;
  std::vector<json::Value> payloads;  // beside `emitted`
  FakeMenuFacility menu_facility;
  bool restart_requested = false;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;  // guarded by mutex_
  bool ended_ = false;                        // guarded by mutex_
  ManagedState state_;
  FakeDialogs dialogs_;
  DetachedTasks tasks_;  // last: its threads may use every member above
};

using FakeApp = BasicFakeApp<App>;

}  // namespace orvanti::desktop::testing
