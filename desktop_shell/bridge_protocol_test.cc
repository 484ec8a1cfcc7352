#include "desktop_shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace orvanti::desktop {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, AcceptsOnlyWellFormedCallsCarryingThePageSecret) {
  struct Row {
    std::string name;
    std::string text;
    BridgeMessage::Kind kind;
    std::optional<std::uint64_t> id;
  };
  const std::string s = std::string(kSecret);
  const std::vector<Row> rows = {
      {"call", R"({"secret":")" + s + R"(","id":7,"kind":"invoke","command":"x","args":{"a":1}})",
       BridgeMessage::Kind::call, 7},
      {"call without args", R"({"secret":")" + s + R"(","id":8,"kind":"invoke","command":"x"})",
       BridgeMessage::Kind::call, 8},
      {"no secret", R"({"id":7,"kind":"invoke","command":"x","args":{}})", BridgeMessage::Kind::foreign, {}},
      {"wrong secret", R"({"secret":"0123456789abcdef0123456789abcdeX","id":7,"kind":"invoke","command":"x"})",
       BridgeMessage::Kind::foreign, {}},
      {"secret prefix", R"({"secret":"0123","id":7,"kind":"invoke","command":"x"})", BridgeMessage::Kind::foreign, {}},
      {"secret not text", R"({"secret":1,"id":7,"kind":"invoke","command":"x"})", BridgeMessage::Kind::foreign, {}},
      {"not json", "hello", BridgeMessage::Kind::foreign, {}},
      {"not object", "[1]", BridgeMessage::Kind::foreign, {}},
      {"bad id", R"({"secret":")" + s + R"(","id":-1,"kind":"invoke","command":"x"})",
       BridgeMessage::Kind::malformed, {}},
      {"huge id", R"({"secret":")" + s + R"(","id":9007199254740992,"kind":"invoke","command":"x"})",
       BridgeMessage::Kind::malformed, {}},
      {"bad kind", R"({"secret":")" + s + R"(","id":3,"kind":"other","command":"x"})",
       BridgeMessage::Kind::malformed, 3},
      {"bad command", R"({"secret":")" + s + R"(","id":3,"kind":"invoke","command":1})",
       BridgeMessage::Kind::malformed, 3},
      {"bad args", R"({"secret":")" + s + R"(","id":3,"kind":"invoke","command":"x","args":[1]})",
       BridgeMessage::Kind::malformed, 3},
  };
  for (const Row& row : rows) {
    const BridgeMessage message = read_bridge_message(row.text, kSecret);
    EXPECT_EQ(message.kind, row.kind) << row.name;
    EXPECT_EQ(message.id, row.id) << row.name;
  }
  const BridgeMessage call = read_bridge_message(rows[0].text, kSecret);
  EXPECT_EQ(call.call.command, "x");
  EXPECT_EQ(json::write_compact(call.call.args), R"({"a":1})");
  EXPECT_EQ(json::write_compact(read_bridge_message(rows[1].text, kSecret).call.args), "{}");
  // A page without a secret (none issued yet) accepts nothing.
  EXPECT_EQ(read_bridge_message(R"({"secret":"","id":1,"kind":"invoke","command":"x"})", "").kind,
            BridgeMessage::Kind::foreign);
}

TEST(BridgeScripts, CarryTheSecretAndTheOutcomeAsLiterals) {
  EXPECT_EQ(answer_script(kSecret, 4, json::Value::object({{"a", "b\"c"}})),
            R"(window.velmora.__answer("0123456789abcdef0123456789abcdef",4,true,{"a":"b\"c"});)");
  EXPECT_EQ(answer_script(kSecret, 5, Unexpected{"Command x not found"}),
            R"(window.velmora.__answer("0123456789abcdef0123456789abcdef",5,false,"Command x not found");)");
  EXPECT_EQ(event_script(kSecret, "menu:new-chat", nullptr),
            R"(window.velmora.__event("0123456789abcdef0123456789abcdef","menu:new-chat",null);)");
  // Ill-formed UTF-8 in a result (a raw file-system path) is replaced, never passed to the view.
  EXPECT_EQ(answer_script(kSecret, 6, json::Value("/tmp/a\xff\xfe.txt")),
            "window.velmora.__answer(\"0123456789abcdef0123456789abcdef\",6,true,\"/tmp/a\uFFFD\uFFFD.txt\");");
  const std::string script = bridge_script(kSecret);
  EXPECT_NE(script.find("var secret = \"0123456789abcdef0123456789abcdef\";"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"velmoraBridge\"]"), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos) << "every placeholder is filled";
}

TEST(RouteBridgeCall, RefusesWhatNoGrantAdmitsAndSendsFrameworkKeysTheirOwnWay) {
  AccessControl access;
  auto loopback = std::make_shared<const UrlPattern>(*UrlPattern::compile("http://127.0.0.1:*"));
  for (const char* key : {"python_runner_snapshot", "plugin:app|version", "granted_but_unknown"}) {
    access.grants[key] = {CommandGrant{RemoteOrigin{loopback}, {*GlobPattern::compile("main")}, {}, std::nullopt}};
  }
  struct Row {
    std::string command;
    std::string window;
    std::string url;
    std::string reaches;    // "dispatcher", "framework" or "" (answered by the routing)
    std::string rejection;  // empty: resolved
  };
  const std::vector<Row> rows = {
      {"python_runner_snapshot", "main", "http://127.0.0.1:4000/", "dispatcher", ""},
      {"plugin:app|version", "main", "http://127.0.0.1:4000/", "framework", ""},
      {"python_runner_snapshot", "main", "http://example.com/", "", "Command python_runner_snapshot not allowed by ACL"},
      {"python_runner_snapshot", "second", "http://127.0.0.1:4000/", "",
       "Command python_runner_snapshot not allowed by ACL"},
      {"plugin:window|set_title", "main", "http://127.0.0.1:4000/", "",
       "Command plugin:window|set_title not allowed by ACL"},
      {"ui_get_zoom", "main", "http://127.0.0.1:4000/", "", "Command ui_get_zoom not allowed by ACL"},
      {"no_such_command", "main", "http://127.0.0.1:4000/", "", "Command no_such_command not allowed by ACL"},
      {"granted_but_unknown", "main", "http://127.0.0.1:4000/", "dispatcher", "Command granted_but_unknown not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.window + " " + row.url);
    std::vector<CommandResult> got;
    std::string reached;
    auto responder = std::make_shared<Responder>([&](CommandResult outcome) { got.push_back(std::move(outcome)); });
    route_bridge_call(
        access,
        [&](Invocation invocation) {
          reached = "dispatcher";
          if (invocation.command == "granted_but_unknown") return false;
          invocation.responder->answer(json::Value("done"));
          return true;
        },
        [&](Invocation invocation) {
          reached = "framework";
          invocation.responder->answer(json::Value("served"));
        },
        Invocation{row.command, json::Value::object(), row.window, row.url, responder});
    EXPECT_EQ(reached, row.reaches);
    ASSERT_EQ(got.size(), 1u);
    if (row.rejection.empty()) {
      EXPECT_TRUE(got[0].has_value());
    } else {
      ASSERT_FALSE(got[0].has_value());
      EXPECT_EQ(got[0].error(), row.rejection);
    }
  }
}

}  // namespace
}  // namespace orvanti::desktop
