// Fakes of the application and window interfaces for tests that need no display. Main-thread
// callbacks run when the test calls run_posted(); everything is recorded for assertions.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_shell/app.h"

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
  VoidResult set_zoom(double) override { return record("zoom"); }
  VoidResult emit(const std::string& event, const json::Value&) override { return record("emit " + event); }
  VoidResult close() override { return record("close"); }

  std::vector<std::string> calls;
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
  MessageAnswer message(const MessageDialog&) override { return MessageAnswer::ok; }
  std::optional<DialogChoice> pick_folder(const FileDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const FileDialog&) override { return std::nullopt; }
  std::optional<DialogChoice> save_file(const FileDialog&) override { return std::nullopt; }
};

// `Base` is App or an interface derived from it (a runnable application in shell tests).
template <class Base = App>
class BasicFakeApp : public Base {
 public:
  ManagedState& state() override { return state_; }
  bool post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    return true;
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
    return std::shared_ptr<Window>(window);
  }
  void emit_all(const std::string& event, const json::Value&) override { emitted.push_back(event); }
  Dialogs& dialogs() override { return dialogs_; }
  std::filesystem::path resource_dir() const override { return "/fake/resources"; }
  std::filesystem::path home_dir() const override { return "/fake/home"; }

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
  std::vector<int> exit_requests;
  std::vector<std::string> emitted;
  bool restart_requested = false;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  ManagedState state_;
  FakeDialogs dialogs_;
};

using FakeApp = BasicFakeApp<App>;

}  // namespace orvanti::desktop::testing
