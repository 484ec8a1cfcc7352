/*
 * Tests that invoke_command finds each shell command by exact name, decodes its arguments from the
 * parsed JSON, runs the matching ShellServices body and answers through the invocation's Responder
 * exactly once. Sync commands run and answer before invoke_command returns. Async ones are handed
 * to the TaskRunner and answer only when the test runs the queued task. RecordingServices logs
 * each body call and answers with the same text, and QueuedTasks holds spawned work until run_all.
 * Answers collects whatever the Responder delivers, so each case compares the answer and the call
 * log against the same expected string.
 */
#include "desktop_shell/dispatcher.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop {
namespace {

// Records which body ran with which arguments and resolves with the body's name.
class RecordingServices : public ShellServices {
 public:
  // Every body call in arrival order, as its name followed by the decoded arguments; the routing
  // test expects exactly one entry per invocation.
  std::vector<std::string> calls;

  // Not a command body, so it is neither recorded nor answered.
  void register_managed_state(ManagedState&) override {}
  // These two return nothing, so they only log; no command row reaches them.
  void stop_node_host(App&) override { calls.push_back("stop_node_host"); }
  void install_pending_update_on_exit(App&) override { calls.push_back("install_pending_update_on_exit"); }

  CommandResult ui_get_zoom(App&) override { return hit("ui_get_zoom"); }
  // The scale arrives as a double, so {"scale":2} is written back as "2.0", showing that a JSON
  // integer is accepted where a number is required.
  CommandResult ui_set_zoom(App&, double scale) override { return hit("ui_set_zoom " + json::write_compact(scale)); }
  CommandResult ui_set_locale(App&, const std::string& l) override { return hit("ui_set_locale " + l); }
  // The clipboard bodies answer through the reply callback rather than a return value, and the
  // test still sees one answer per invocation.
  void host_read_clipboard(App&, CommandReply reply) override { reply(hit("host_read_clipboard")); }
  void host_read_clipboard_text(App&, CommandReply reply) override { reply(hit("host_read_clipboard_text")); }
  CommandResult host_select_directory(App&, const SelectDirectoryOptions& o) override {
    // "-" stands for an absent title, so {"options":{}} and {"options":[null]} both record
    // "host_select_directory -".
    return hit("host_select_directory " + o.title.value_or("-"));
  }
  CommandResult host_save_text_file(App&, const SaveTextFileOptions& o) override {
    // content is a required string while title and defaultPath are optional, so empty content
    // leaves a trailing space: "host_save_text_file - - ".
    return hit("host_save_text_file " + o.title.value_or("-") + " " + o.defaultPath.value_or("-") + " " + o.content);
  }
  // Width and height print as unsigned numbers; 4294967295 passes decoding and prints in full.
  CommandResult host_capture_screenshot(App&, const ScreenshotImage& i) override {
    return hit("host_capture_screenshot " + i.pngBase64 + " " + std::to_string(i.width) + "x" +
               std::to_string(i.height));
  }
  CommandResult python_runner_snapshot(App&) override { return hit("python_runner_snapshot"); }
  CommandResult python_runner_cancel(App&) override { return hit("python_runner_cancel"); }
  CommandResult python_runner_restart(App&) override { return hit("python_runner_restart"); }
  CommandResult python_runner_pick_local(App&) override { return hit("python_runner_pick_local"); }
  CommandResult python_runner_use_default(App&) override { return hit("python_runner_use_default"); }
  // An absent url and a null url both record "-", while surrounding spaces in a given url are
  // passed on untrimmed.
  CommandResult python_runner_download(App&, const std::optional<std::string>& url) override {
    return hit("python_runner_download " + url.value_or("-"));
  }
  CommandResult python_runner_use_local(App&, const std::string& path) override {
    return hit("python_runner_use_local " + path);
  }
  CommandResult app_release_snapshot(App&) override { return hit("app_release_snapshot"); }
  CommandResult app_release_check(App&) override { return hit("app_release_check"); }
  CommandResult app_release_install(App&) override { return hit("app_release_install"); }

 private:
  // Returning the logged text as the result lets one expected string check both which body ran and
  // what the caller was answered.
  CommandResult hit(std::string call) {
    calls.push_back(call);
    return json::Value(call);
  }
};

// Queues spawned tasks until the test runs them.
class QueuedTasks : public TaskRunner {
 public:
  // A closed runner refuses the task without queueing it, which is how the test makes an async
  // command impossible to spawn.
  bool spawn(std::function<void()> task) override {
    if (closed) return false;
    queue.push_back(std::move(task));
    return true;
  }
  // The loop checks the queue again after each task, so tasks spawned while running also run
  // before it returns.
  void run_all() {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> queue;
  bool closed = false;
};

struct Answers {
  std::vector<CommandResult> got;
  // The lambda captures this, so the Answers object must outlive every answer delivered through
  // the responder.
  std::shared_ptr<Responder> responder() {
    return std::make_shared<Responder>([this](CommandResult outcome) { got.push_back(std::move(outcome)); });
  }
};

// The arguments as the bridge reads them: the value and the keys their text repeats.
Invocation make_invocation(std::string command, std::string_view args, Answers& answers) {
  // The parser fills `repeated` with keys that appear more than once, which is what lets the
  // dispatcher reject duplicate fields that a plain object would silently merge.
  json::RepeatedKeys repeated;
  auto value = json::parse(args, repeated);
  // On unparsable text the expectation fails and a null value is used, so the row still runs and
  // reports its own mismatch.
  EXPECT_TRUE(value.has_value()) << args;
  return Invocation{std::move(command), value ? *value : json::Value(), "main", "http://127.0.0.1:5173/",
                    answers.responder(), std::move(repeated)};
}

TEST(Dispatcher, RoutesEveryCommandWithItsArgumentsSyncInlineAsyncOnTheRunner) {
  struct Row {
    std::string command;
    std::string args;
    std::string body_call;
  };
  // An options array is read by position, so ["T","/x/y.txt","c"] fills title, defaultPath and
  // content in that order. Keys a record does not declare, such as "extra" or "ignored", are
  // skipped.
  const std::vector<Row> rows = {
      {"ui_get_zoom", "{}", "ui_get_zoom"},
      {"ui_set_zoom", R"({"scale":1.25})", "ui_set_zoom 1.25"},
      {"ui_set_zoom", R"({"scale":2})", "ui_set_zoom 2.0"},
      {"ui_set_locale", R"({"locale":"en"})", "ui_set_locale en"},
      {"host_read_clipboard", "{}", "host_read_clipboard"},
      {"host_read_clipboard_text", R"({"ignored":1})", "host_read_clipboard_text"},
      {"host_select_directory", R"({"options":{}})", "host_select_directory -"},
      {"host_select_directory", R"({"options":{"title":"Pick","extra":true}})", "host_select_directory Pick"},
      {"host_select_directory", R"({"options":[null]})", "host_select_directory -"},
      {"host_save_text_file", R"({"options":{"content":""}})", "host_save_text_file - - "},
      {"host_save_text_file", R"({"options":{"title":null,"defaultPath":"notes.md","content":"a\r\nb"}})",
       "host_save_text_file - notes.md a\r\nb"},
      {"host_save_text_file", R"({"options":["T","/x/y.txt","c"]})", "host_save_text_file T /x/y.txt c"},
      // Only a record's own keys count: a repeated argument keeps its later value, and the
      // replaced value's repeats are gone with it.
      {"host_save_text_file", R"({"options":{"content":"x","content":"y"},"options":{"content":"z"}})",
       "host_save_text_file - - z"},
      {"host_capture_screenshot", R"({"image":{"pngBase64":"QQ==","width":4294967295,"height":0}})",
       "host_capture_screenshot QQ== 4294967295x0"},
      {"host_capture_screenshot", R"({"image":["QQ==",3,2]})", "host_capture_screenshot QQ== 3x2"},
      {"python_runner_snapshot", "{}", "python_runner_snapshot"},
      {"python_runner_cancel", "{}", "python_runner_cancel"},
      {"python_runner_restart", "{}", "python_runner_restart"},
      {"python_runner_pick_local", "{}", "python_runner_pick_local"},
      {"python_runner_use_default", "{}", "python_runner_use_default"},
      {"python_runner_download", "{}", "python_runner_download -"},
      {"python_runner_download", R"({"url":null})", "python_runner_download -"},
      {"python_runner_download", R"({"url":" https://x/py.tgz "})", "python_runner_download  https://x/py.tgz "},
      {"python_runner_use_local", R"({"path":"/usr/bin/python3"})", "python_runner_use_local /usr/bin/python3"},
      {"app_release_snapshot", "{}", "app_release_snapshot"},
      {"app_release_check", "{}", "app_release_check"},
      {"app_release_install", "{}", "app_release_install"},
  };
  // Each row gets fresh fixtures, so the call log and the task queue hold only that row's effects.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    testing::FakeApp app;
    RecordingServices services;
    QueuedTasks tasks;
    Answers answers;
    ASSERT_TRUE(invoke_command(app, services, tasks, make_invocation(row.command, row.args, answers)));
    // Every row's command must be known to find_command; its kind decides whether a task or an
    // answer is expected right after the call.
    const bool is_async = find_command(row.command)->kind == CommandKind::async;
    EXPECT_EQ(tasks.queue.size(), is_async ? 1u : 0u);
    // An async command queues exactly one task and answers nothing yet; a sync command answers
    // inline and queues nothing.
    EXPECT_EQ(answers.got.size(), is_async ? 0u : 1u) << "sync commands answer before returning";
    // Running the queue completes any async command, so after it both kinds must show exactly one
    // successful answer.
    tasks.run_all();
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_TRUE(answers.got[0].has_value()) << answers.got[0].error();
    EXPECT_EQ(*answers.got[0], json::Value(row.body_call));
    // Exactly one body call, with the same text as the answer.
    EXPECT_EQ(services.calls, std::vector<std::string>{row.body_call});
  }
}

// Each rejection reads "invalid args `key` for command `name`: detail", naming the argument that
// failed, and no service body may run.
TEST(Dispatcher, ArgumentErrorsRejectWithTheInvalidArgsTextAndRunNoBody) {
  struct Row {
    std::string command;
    std::string args;
    std::string error;
  };
  // Duplicates are caught inside a record even when the later copy is null or spelled with a JSON
  // escape, as in the defaultPath row. Numbers for width and height must be whole and within 0 to
  // 4294967295.
  const std::vector<Row> rows = {
      {"ui_set_zoom", "{}", "invalid args `scale` for command `ui_set_zoom`: command ui_set_zoom missing required key scale"},
      {"ui_set_zoom", R"({"scale":"1.5"})",
       "invalid args `scale` for command `ui_set_zoom`: invalid type: string \"1.5\", expected a number"},
      {"ui_set_zoom", R"({"scale":null})",
       "invalid args `scale` for command `ui_set_zoom`: invalid type: null, expected a number"},
      {"ui_set_locale", "{}",
       "invalid args `locale` for command `ui_set_locale`: command ui_set_locale missing required key locale"},
      {"ui_set_locale", R"({"locale":7})",
       "invalid args `locale` for command `ui_set_locale`: invalid type: integer 7, expected a string"},
      {"host_select_directory", "{}",
       "invalid args `options` for command `host_select_directory`: command host_select_directory missing required "
       "key options"},
      {"host_select_directory", R"({"options":"x"})",
       "invalid args `options` for command `host_select_directory`: invalid type: string \"x\", expected struct "
       "SelectDirectoryOptions"},
      {"host_select_directory", R"({"options":{"title":false}})",
       "invalid args `options` for command `host_select_directory`: invalid type: boolean false, expected a string"},
      {"host_select_directory", R"({"options":[]})",
       "invalid args `options` for command `host_select_directory`: invalid length 0, expected struct "
       "SelectDirectoryOptions with 1 element"},
      {"host_save_text_file", R"({"options":{}})",
       "invalid args `options` for command `host_save_text_file`: missing field `content`"},
      {"host_save_text_file", R"({"options":{"content":null}})",
       "invalid args `options` for command `host_save_text_file`: invalid type: null, expected a string"},
      {"host_save_text_file", R"({"options":{"content":"x","defaultPath":[]}})",
       "invalid args `options` for command `host_save_text_file`: invalid type: array, expected a string"},
      {"host_save_text_file", R"({"options":["t","p"]})",
       "invalid args `options` for command `host_save_text_file`: invalid length 2, expected struct "
       "SaveTextFileOptions with 3 elements"},
      {"host_select_directory", R"({"options":{"title":"a","title":null}})",
       "invalid args `options` for command `host_select_directory`: duplicate field `title`"},
      {"host_save_text_file", R"({"options":{"content":"mine","content":"theirs"}})",
       "invalid args `options` for command `host_save_text_file`: duplicate field `content`"},
      {"host_save_text_file", R"({"options":{"defaultPath":"a.md","content":"","\u0064efaultPath":"/etc/x"}})",
       "invalid args `options` for command `host_save_text_file`: duplicate field `defaultPath`"},
      {"host_save_text_file", R"({"options":{"content":"","extra":1,"extra":2}})",
       "invalid args `options` for command `host_save_text_file`: duplicate field `extra`"},
      {"host_capture_screenshot", R"({"image":{"pngBase64":"QQ==","width":1,"height":1,"width":1}})",
       "invalid args `image` for command `host_capture_screenshot`: duplicate field `width`"},
      {"host_save_text_file", R"({"options":null})",
       "invalid args `options` for command `host_save_text_file`: invalid type: null, expected struct "
       "SaveTextFileOptions"},
      {"host_capture_screenshot", "{}",
       "invalid args `image` for command `host_capture_screenshot`: command host_capture_screenshot missing required "
       "key image"},
      {"host_capture_screenshot", R"({"image":{}})",
       "invalid args `image` for command `host_capture_screenshot`: missing field `pngBase64`"},
      {"host_capture_screenshot", R"({"image":{"pngBase64":"QQ=="}})",
       "invalid args `image` for command `host_capture_screenshot`: missing field `width`"},
      {"host_capture_screenshot", R"({"image":{"height":1,"pngBase64":"QQ==","width":1.5}})",
       "invalid args `image` for command `host_capture_screenshot`: invalid type: number 1.5, expected an unsigned "
       "32-bit integer"},
      {"host_capture_screenshot", R"({"image":{"pngBase64":"QQ==","width":-1,"height":1}})",
       "invalid args `image` for command `host_capture_screenshot`: invalid value: integer -1, expected an unsigned "
       "32-bit integer"},
      {"host_capture_screenshot", R"({"image":{"pngBase64":"QQ==","width":1,"height":4294967296}})",
       "invalid args `image` for command `host_capture_screenshot`: invalid value: integer 4294967296, expected an "
       "unsigned 32-bit integer"},
      {"host_capture_screenshot", R"({"image":["QQ==",1]})",
       "invalid args `image` for command `host_capture_screenshot`: invalid length 2, expected struct "
       "ScreenshotImage with 3 elements"},
      {"python_runner_download", R"({"url":5})",
       "invalid args `url` for command `python_runner_download`: invalid type: integer 5, expected a string"},
      {"python_runner_use_local", "{}",
       "invalid args `path` for command `python_runner_use_local`: command python_runner_use_local missing required "
       "key path"},
      {"python_runner_use_local", R"({"path":null})",
       "invalid args `path` for command `python_runner_use_local`: invalid type: null, expected a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    testing::FakeApp app;
    RecordingServices services;
    QueuedTasks tasks;
    Answers answers;
    // A known command with bad arguments still counts as handled; the failure travels through the
    // answer, not the return value.
    ASSERT_TRUE(invoke_command(app, services, tasks, make_invocation(row.command, row.args, answers)));
    // Run queued tasks in case an async command rejects only from its task.
    tasks.run_all();
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_FALSE(answers.got[0].has_value());
    EXPECT_EQ(answers.got[0].error(), row.error);
    // Argument decoding fails before any body is called, so nothing is logged.
    EXPECT_TRUE(services.calls.empty());
  }
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndNotAnsweredHere) {
  // Matching is exact: a case change, a trailing space, a prefix or a framework-style key are all
  // unknown to this dispatcher, and so is the empty name.
  for (const char* name : {"", "UI_GET_ZOOM", "ui_get_zoom ", "plugin:app|version", "host_read"}) {
    testing::FakeApp app;
    RecordingServices services;
    QueuedTasks tasks;
    Answers answers;
    auto invocation = make_invocation(name, "{}", answers);
    // The responder is copied out before the invocation is moved into the call, so the test can
    // still check afterwards that it was never answered.
    auto responder = invocation.responder;
    // False tells the caller the command was not handled here, and the responder is left
    // unanswered so someone else can still answer it.
    EXPECT_FALSE(invoke_command(app, services, tasks, std::move(invocation))) << name;
    EXPECT_FALSE(responder->answered()) << name;
  }
}

TEST(Dispatcher, AnAsyncCommandThatCannotBeSpawnedIsRejected) {
  testing::FakeApp app;
  RecordingServices services;
  QueuedTasks tasks;
  // Closing the runner makes spawn return false for the async command below.
  tasks.closed = true;
  Answers answers;
  // The refusal is answered at once, without running tasks, and no body is called.
  ASSERT_TRUE(invoke_command(app, services, tasks, make_invocation("app_release_check", "{}", answers)));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].has_value());
  EXPECT_TRUE(services.calls.empty());
}

TEST(Dispatcher, ABodyThatThrowsRejectsInsteadOfUnwinding) {
  // Only python_runner_snapshot is overridden; every other body keeps the unavailable rejection.
  class Throwing : public UnavailableServices {
    CommandResult python_runner_snapshot(App&) override { throw std::runtime_error("boom"); }
  } services;
  testing::FakeApp app;
  QueuedTasks tasks;
  Answers answers;
  // The answer arrives without run_all, so this command runs inline; the exception's message
  // becomes the rejection text, and the exception does not propagate out of invoke_command.
  ASSERT_TRUE(invoke_command(app, services, tasks, make_invocation("python_runner_snapshot", "{}", answers)));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].error(), "boom");
}

TEST(Dispatcher, CommandsWithoutABodyYetRejectWithAClearText) {
  UnavailableServices services;
  testing::FakeApp app;
  QueuedTasks tasks;
  Answers answers;
  // The path argument is valid, so the rejection comes from the body itself, not from argument
  // decoding.
  ASSERT_TRUE(invoke_command(app, services, tasks, make_invocation("python_runner_use_local", R"({"path":"/p"})", answers)));
  tasks.run_all();
  ASSERT_EQ(answers.got.size(), 1u);
  // The unavailable text names the command.
  EXPECT_EQ(answers.got[0].error(), "command python_runner_use_local is not available in this build");
}

// A Responder delivers at most one outcome: a second answer is dropped, and one destroyed without
// answering delivers an error instead.
TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<CommandResult> got;
  {
    Responder responder([&](CommandResult outcome) { got.push_back(std::move(outcome)); });
    responder.answer(json::Value(1));
    responder.answer(json::Value(2));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], json::Value(1));
  got.clear();
  { Responder dropped([&](CommandResult outcome) { got.push_back(std::move(outcome)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has_value());
}

}  // namespace
}  // namespace orvanti::desktop
