// A small GTK application for the start-up offer's display test: the real GTK layer, a runner
// state set up as a product that downloads its runner and has none, and the start-up check run from
// a thread of its own as the start-up thread does. It prints each dialog it shows, each answer and
// each runner event on standard output.
// Usage: runner_prompt_harness RESOURCE_DIR USER_DATA_DIR NODE   (ends on SIGTERM)
#include <cstdio>
#include <string>

#include "desktop_shell/gtk/gtk_app.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/python_runner/startup_prompt.h"
#include "desktop_shell/python_runner/testing/runner_test_support.h"
#include "desktop_shell/shell_run.h"

namespace orvanti::desktop {
namespace {

void say(const std::string& line) {
  std::printf("[harness] %s\n", line.c_str());
  std::fflush(stdout);
}

class LoggingDialogs : public Dialogs {
 public:
  explicit LoggingDialogs(Dialogs& inner) : inner_(inner) {}
  MessageAnswer message(const MessageDialog& dialog) override {
    say("dialog " + dialog.title);
    const MessageAnswer answer = inner_.message(dialog);
    say(std::string("answer ") + (answer == MessageAnswer::ok       ? "ok"
                                  : answer == MessageAnswer::cancel ? "cancel"
                                                                    : "closed"));
    return answer;
  }
  std::optional<DialogChoice> pick_folder(const FileDialog& d) override { return inner_.pick_folder(d); }
  std::optional<std::filesystem::path> pick_file(const FileDialog& d) override { return inner_.pick_file(d); }
  std::optional<DialogChoice> save_file(const FileDialog& d) override { return inner_.save_file(d); }

 private:
  Dialogs& inner_;
};

// The real application with its dialogs and runner events written out.
class ObservedApp : public App {
 public:
  explicit ObservedApp(App& inner) : inner_(inner), dialogs_(inner.dialogs()) {}
  ManagedState& state() override { return inner_.state(); }
  bool post_to_main(std::function<void()> task) override { return inner_.post_to_main(std::move(task)); }
  bool has_ended() const override { return inner_.has_ended(); }
  VoidResult spawn_detached(const std::string& name, std::function<void()> work) override {
    return inner_.spawn_detached(name, std::move(work));
  }
  void request_exit(int code) override { inner_.request_exit(code); }
  void request_restart() override { inner_.request_restart(); }
  std::shared_ptr<Window> get_window(const std::string& label) override { return inner_.get_window(label); }
  Expected<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    return inner_.create_window(std::move(options));
  }
  void emit_all(const std::string& event, const json::Value& payload) override {
    const json::Value* phase = json::find(payload, "phase");
    const json::Value* percent = json::find(payload, "percent");
    say("event " + event + " " + (phase ? phase->get<std::string>() : "-") + " " +
        (percent ? json::write_compact(*percent) : "-"));
    inner_.emit_all(event, payload);
  }
  Dialogs& dialogs() override { return dialogs_; }
  MenuFacility& menus() override { return inner_.menus(); }
  std::filesystem::path resource_dir() const override { return inner_.resource_dir(); }
  std::filesystem::path home_dir() const override { return inner_.home_dir(); }

 private:
  App& inner_;
  LoggingDialogs dialogs_;
};

class HarnessServices : public UnavailableServices {
 public:
  void register_managed_state(ManagedState& state) override {
    state.manage(python_runner::new_python_runner_state());
  }
};

}  // namespace
}  // namespace orvanti::desktop

int main(int argc, char** argv) {
  using namespace orvanti::desktop;
  if (argc != 4) {
    std::fprintf(stderr, "usage: runner_prompt_harness RESOURCE_DIR USER_DATA_DIR NODE\n");
    return 2;
  }
  const auto runtime = python_runner::testing::download_runtime(argv[1], argv[2], argv[3]);
  GtkAppBuilder builder(nullptr);
  HarnessServices services;
  ProductIdentity identity{"harness", "Prompt harness", ".harness", "/"};
  AppContext context;
  context.product_name = "Prompt harness";
  // Lives until the process ends, as the offer's threads require.
  ObservedApp* observed = nullptr;
  const ShellExit exit = run_shell(builder, services, std::move(context), identity, [&](ProductIdentity) -> SetupHook {
    return [&](App& app) -> VoidResult {
      auto window = app.create_window(WindowOptions{"main", "about:blank", "Prompt harness", 640, 480, 0, 0, {}});
      if (!window) return orvanti::Unexpected{window.error()};
      app.state().try_get<python_runner::PythonRunnerState>()->runtime().update(
          [&](std::optional<python_runner::RunnerRuntime>& held) { held = runtime; });
      observed = new ObservedApp(app);
      (void)app.spawn_detached("harness-check", [observed] {
        python_runner::check_python_runner_at_startup(*observed);
        say("start-up check done");
      });
      return ok();
    };
  });
  return exit.code;
}
