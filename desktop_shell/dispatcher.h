// Routes the web UI's invocations to the command bodies: reads and checks the arguments, runs sync
// commands inline on the calling (main) thread and async ones on the task pool, and answers each
// invocation exactly once. Keeps no state of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/commands.h"
#include "desktop_shell/task_pool.h"

namespace orvanti::desktop {

// One invocation's answer. Any thread; the first answer wins and later ones are ignored. An
// invocation destroyed without an answer is rejected, so a page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answer(CommandResult outcome);
  bool answered() const { return answered_.load(); }

 private:
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  json::Value args;  // the invocation's argument object
  std::string window_label;
  std::string page_url;
  std::shared_ptr<Responder> responder;
  // Keys written twice in the arguments' text, which `args` holds once: some arguments refuse them.
  json::RepeatedKeys repeated_keys;
};

// Reads the arguments and runs the body: sync commands on the calling (main) thread, async ones on
// the task pool. False, without answering, for a name outside the command table; true otherwise,
// the answer then coming from the command (at once for most sync commands, from a clipboard read's
// reply when the owner answers, from the task for async ones).
bool invoke_command(App& app, ShellServices& services, TaskRunner& tasks, Invocation invocation);

// The text that rejects an invocation of a name that no one handles.
std::string not_found_text(std::string_view command);

}  // namespace orvanti::desktop
