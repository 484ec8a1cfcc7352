/*
 * Tests serve_framework_command, which answers each framework key synchronously through the
 * invocation's Responder. The app keys are read from an AppContext. The event keys check the event
 * name and target and send through FakeApp, which records broadcasts in `emitted` and each
 * window's sends in its `calls`. Unserved keys are rejected as not available in this build.
 */
#include "desktop_shell/framework_commands.h"

#include <gtest/gtest.h>

#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop {
namespace {

// The answer must arrive before serve_framework_command returns; `got` is captured by reference
// and stays empty otherwise, which fails the expectation and yields a "no answer" error.
CommandResult call(testing::FakeApp& app, const AppContext& context, const std::string& key, json::Value args) {
  std::optional<CommandResult> got;
  auto responder = std::make_shared<Responder>([&](CommandResult outcome) { got = std::move(outcome); });
  // An empty repeated-key list, because these arguments are built as values rather than parsed
  // from text.
  serve_framework_command(app, context, Invocation{key, std::move(args), "main", "http://127.0.0.1:1/", responder, {}});
  EXPECT_TRUE(got.has_value()) << key << " was not answered";
  return got ? *got : CommandResult{Unexpected{"no answer"}};
}

AppContext named_context() {
  AppContext context;
  context.product_name = "Nuvari";
  context.identifier = "com.velmora.nuvari";
  // With the two trailing strings empty, the version is printed plainly as "0.2.43".
  context.package.version = SemanticVersion{0, 2, 43, "", ""};
  return context;
}

TEST(FrameworkCommands, AppGroupAnswersFromTheContext) {
  testing::FakeApp app;
  const AppContext context = named_context();
  EXPECT_EQ(*call(app, context, "plugin:app|name", json::Value::object()), json::Value("Nuvari"));
  EXPECT_EQ(*call(app, context, "plugin:app|version", json::Value::object()), json::Value("0.2.43"));
  EXPECT_EQ(*call(app, context, "plugin:app|identifier", json::Value::object()), json::Value("com.velmora.nuvari"));
}

TEST(FrameworkCommands, EventGroupSendsToEveryWindowOrToItsTarget) {
  testing::FakeApp app;
  ASSERT_TRUE(app.create_window(WindowOptions{"main", "", "", 1, 1, 0, 0, {}}));
  ASSERT_TRUE(app.create_window(WindowOptions{"other", "", "", 1, 1, 0, 0, {}}));
  const AppContext context = named_context();

  // emit broadcasts to every window through the app, so the event appears once in app.emitted and
  // in no window's own calls.
  auto emitted = call(app, context, "plugin:event|emit", json::Value::object({{"event", "chat:saved"}, {"payload", 3}}));
  ASSERT_TRUE(emitted) << emitted.error();
  EXPECT_EQ(*emitted, json::Value(nullptr));
  EXPECT_EQ(app.emitted, std::vector<std::string>{"chat:saved"});

  // A string target is a window label.
  ASSERT_TRUE(call(app, context, "plugin:event|emit_to", json::Value::object({{"target", "other"}, {"event", "a/b"}})));
  // An object target is read by its label unless its kind is "Any", which is what routes the next
  // event to all windows.
  ASSERT_TRUE(call(app, context, "plugin:event|emit_to",
                   json::Value::object({{"target", json::Value::object({{"kind", "Window"}, {"label", "main"}})},
                                        {"event", "c-d"}})));
  ASSERT_TRUE(call(app, context, "plugin:event|emit_to",
                   json::Value::object({{"target", json::Value::object({{"kind", "Any"}})}, {"event", "e_f"}})));
  // A window that does not exist hears nothing, and that is no error of the sender's.
  ASSERT_TRUE(call(app, context, "plugin:event|emit_to", json::Value::object({{"target", "gone"}, {"event", "g"}})));
  EXPECT_EQ(app.windows["other"]->calls, std::vector<std::string>{"emit a/b"});
  EXPECT_EQ(app.windows["main"]->calls, std::vector<std::string>{"emit c-d"});
  EXPECT_EQ(app.emitted, (std::vector<std::string>{"chat:saved", "e_f"}));

  // listen checks only the event name and ignores the handler; each call draws the next value of a
  // process-wide counter, so two calls get different unsigned ids.
  auto first = call(app, context, "plugin:event|listen", json::Value::object({{"event", "x"}, {"handler", 1}}));
  auto second = call(app, context, "plugin:event|listen", json::Value::object({{"event", "x"}, {"handler", 2}}));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is_number_unsigned());
  EXPECT_NE(*first, *second);
  // unlisten checks only the event name and answers null for any id.
  EXPECT_EQ(*call(app, context, "plugin:event|unlisten", json::Value::object({{"event", "x"}, {"eventId", *first}})),
            json::Value(nullptr));
}

TEST(FrameworkCommands, RejectBadEventNamesAndTargetsAndEveryCommandNotServed) {
  testing::FakeApp app;
  const AppContext context = named_context();
  struct Row {
    std::string key;
    json::Value args;
    std::string rejection;
  };
  const std::string bad_name =
      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  // emit_to checks the target before the event name; the empty name fails the character check just
  // as a space does.
  const std::vector<Row> rows = {
      {"plugin:event|emit", json::Value::object(),
       "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing required key event"},
      {"plugin:event|emit", json::Value::object({{"event", "has space"}}),
       "invalid args `event` for command `plugin:event|emit`: " + bad_name},
      {"plugin:event|listen", json::Value::object({{"event", ""}}),
       "invalid args `event` for command `plugin:event|listen`: " + bad_name},
      {"plugin:event|emit_to", json::Value::object({{"event", "x"}}),
       "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key "
       "target"},
      {"plugin:event|emit_to", json::Value::object({{"event", "x"}, {"target", 5}}),
       "invalid args `target` for command `plugin:event|emit_to`: expected a window label or an event target"},
      {"plugin:window|title", json::Value::object(), "command plugin:window|title is not available in this build"},
      {"plugin:app|velmora_version", json::Value::object(),
       "command plugin:app|velmora_version is not available in this build"},
  };
  for (const Row& row : rows) {
    auto got = call(app, context, row.key, row.args);
    ASSERT_FALSE(got) << row.key;
    EXPECT_EQ(got.error(), row.rejection);
  }
  // Every rejection happens before anything is sent, so no broadcast is recorded.
  EXPECT_TRUE(app.emitted.empty());
}

}  // namespace
}  // namespace orvanti::desktop
