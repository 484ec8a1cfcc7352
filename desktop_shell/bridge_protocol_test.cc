/*
 * Tests for the page bridge, each one table-driven with SCOPED_TRACE naming the failing row.
 * read_bridge_message classifies a message as call, foreign, unreadable or malformed, and keeps
 * the id once the secret matches. A message is a JSON header line, optionally followed by "\n" and
 * a JSON arguments object. The script builders must embed the secret and the outcome as literals.
 * route_bridge_call must answer each invocation exactly once: a refusal, the dispatcher's answer
 * or the framework handler's answer.
 */
#include "desktop_shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace orvanti::desktop {
namespace {

// The secret each test passes as the page's own; rows change one character of it, cut it short or
// make it a number to show that only an exact match is accepted.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Builds the header line with the secret first and the caller's fields after it, all in one
// object; header(R"("id":7)") gives {"secret":"<kSecret>","id":7}.
std::string header(std::string_view fields) {
  return R"({"secret":")" + std::string(kSecret) + "\"," + std::string(fields) + "}";
}

// Builds an object nested `levels` deep: levels-1 wrappers of {"a": around an innermost {}, then
// levels-1 closing braces. For example, deep_args(3) is {"a":{"a":{}}}. The test calls it with 127
// and 128 to pin the reader's nesting limit on both sides.
std::string deep_args(int levels) {
  std::string text;
  for (int i = 1; i < levels; ++i) text += R"({"a":)";
  text += "{}";
  text.append(static_cast<size_t>(levels - 1), '}');
  return text;
}

// The rows show that the id comes back only when the secret matches and the id itself is valid.
// For example, "bad kind" keeps id 3, while "bad id", "no id" and "huge id" (2^53, already
// refused) keep none. Arguments that cannot be read still leave the id, so the page can be
// answered.
TEST(BridgeMessage, AnswersEveryCallCarryingThePageSecretByItsId) {
  using K = BridgeMessage::Kind;
  struct Row {
    std::string name;
    std::string text;
    K kind;
    std::optional<std::uint64_t> id;
    std::string error;  // a part of the error text, when one is expected
  };
  // A valid header without arguments; rows append "\n" and an argument text to it.
  const std::string call7 = header(R"("id":7,"kind":"invoke","command":"x")");
  const std::vector<Row> rows = {
      {"call", call7 + "\n" + R"({"a":1})", K::call, 7, ""},
      {"call without args", call7, K::call, 7, ""},
      {"no secret", R"({"id":7,"kind":"invoke","command":"x"})" "\n{}", K::foreign, {}, ""},
      {"wrong secret", R"({"secret":"0123456789abcdef0123456789abcdeX","id":7,"kind":"invoke","command":"x"})",
       K::foreign, {}, ""},
      {"secret prefix", R"({"secret":"0123","id":7,"kind":"invoke","command":"x"})", K::foreign, {}, ""},
      {"secret not text", R"({"secret":1,"id":7,"kind":"invoke","command":"x"})", K::foreign, {}, ""},
      {"not json", "hello", K::unreadable, {}, ""},
      {"not object", "[1]\n{}", K::unreadable, {}, ""},
      {"bad id", header(R"("id":-1,"kind":"invoke","command":"x")"), K::malformed, {}, "id"},
      {"no id", header(R"("kind":"invoke","command":"x")"), K::malformed, {}, "id"},
      {"huge id", header(R"("id":9007199254740992,"kind":"invoke","command":"x")"), K::malformed, {}, "id"},
      {"bad kind", header(R"("id":3,"kind":"other","command":"x")"), K::malformed, 3, "kind"},
      {"bad command", header(R"("id":3,"kind":"invoke","command":1)"), K::malformed, 3, "command"},
      {"args not an object", header(R"("id":3,"kind":"invoke","command":"x")") + "\n[1]", K::malformed, 3,
       "args must be an object"},
      // Arguments the reader refuses no longer hide the secret and the id.
      {"args not json", header(R"("id":3,"kind":"invoke","command":"x")") + "\n{\"a\":", K::malformed, 3,
       "the arguments cannot be read"},
      {"args nested 128 levels", header(R"("id":4,"kind":"invoke","command":"x")") + "\n" + deep_args(128),
       K::malformed, 4, "recursion limit exceeded"},
      {"args nested 127 levels", header(R"("id":5,"kind":"invoke","command":"x")") + "\n" + deep_args(127), K::call,
       5, ""},
      {"args with ill-formed UTF-8", header(R"("id":6,"kind":"invoke","command":"x")") + "\n{\"a\":\"\xff\"}",
       K::malformed, 6, "the arguments cannot be read"},
  };
  // Every row is checked for kind, id and error text, so one row can show a fault in any of the
  // three.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BridgeMessage message = read_bridge_message(row.text, kSecret);
    EXPECT_EQ(message.kind, row.kind);
    EXPECT_EQ(message.id, row.id);
    // An empty expected fragment matches any error text, because find("") is 0; so rows expecting
    // success only check kind and id.
    EXPECT_NE(message.error.find(row.error), std::string::npos) << message.error;
  }
  // The first row is read again to check what a call carries beyond its kind: the command and the
  // parsed arguments.
  const BridgeMessage call = read_bridge_message(rows[0].text, kSecret);
  EXPECT_EQ(call.call.command, "x");
  EXPECT_EQ(json::write_compact(call.call.args), R"({"a":1})");
  // A header with no arguments line still yields an empty args object, not null.
  EXPECT_EQ(json::write_compact(read_bridge_message(rows[1].text, kSecret).call.args), "{}");
  // The keys that the arguments' text repeats travel with the call: the parsed value holds them once.
  const BridgeMessage repeated =
      read_bridge_message(call7 + "\n" + R"({"options":{"content":"a","content":"b"}})", kSecret);
  // A duplicated key is reported once, with the path of the object holding it ("/options") and the
  // key itself, while args keeps a single value.
  ASSERT_EQ(repeated.call.repeated_keys.size(), 1u);
  EXPECT_EQ(repeated.call.repeated_keys.object(0), "/options");
  EXPECT_EQ(repeated.call.repeated_keys.key(0), "content");
  // A page without a secret (none issued yet) accepts nothing.
  EXPECT_EQ(read_bridge_message(R"({"secret":"","id":1,"kind":"invoke","command":"x"})", "").kind, K::foreign);
}

// Each escaped text appears in three places: appended to the command, as a value under "t" and as
// a key. All three must come out with the same repair, where an unpaired surrogate becomes U+FFFD
// and a proper pair becomes its one character.
TEST(BridgeMessage, LoneSurrogatesInArgumentsAndCommandBecomeReplacementCharacters) {
  struct Row {
    std::string name;
    std::string escaped;   // a JSON string literal's content as the page's serializer writes it
    std::string expected;  // the text the command receives
  };
  const std::vector<Row> rows = {
      {"lone leading surrogate at the end", R"(cut \ud83d)", "cut \uFFFD"},
      {"lone trailing surrogate", R"(\ude00x)", "\uFFFDx"},
      {"two leading surrogates", R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {"a pair is kept", R"(\ud83d\ude00)", "\U0001F600"},
      {"upper-case hex", R"(\uD83Dz)", "\uFFFDz"},
      {"an escaped backslash starts no escape", R"(\\ud83d)", "\\ud83d"},
      {"other escapes are kept", R"(\n\u0041\")", "\nA\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The command becomes "x" plus the escaped text; the arguments become
    // {"t":"<escaped>","<escaped>":1}.
    const std::string text = header(R"("id":9,"kind":"invoke","command":"x)" + row.escaped + "\"") +
                             "\n{\"t\":\"" + row.escaped + "\",\"" + row.escaped + "\":1}";
    const BridgeMessage message = read_bridge_message(text, kSecret);
    // ASSERT, so a refused row stops before args is indexed, and the reader's error is printed.
    ASSERT_EQ(message.kind, BridgeMessage::Kind::call) << message.error;
    EXPECT_EQ(message.call.command, "x" + row.expected);
    EXPECT_EQ(message.call.args["t"], row.expected);
    // Looking up the repaired text as a key proves the keys were repaired too, not only the
    // values.
    EXPECT_EQ(message.call.args[row.expected], 1);
  }
}

// answer_script writes (secret, id, true, value) for a result and (secret, id, false, error text)
// for an Unexpected. Every part is a JSON literal, so the quote in b"c is escaped. event_script
// writes a null payload as null.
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
  // bridge_script fills a template with the secret; the test treats any '%' left in the output as
  // an unfilled placeholder.
  const std::string script = bridge_script(kSecret);
  EXPECT_NE(script.find("var secret = \"0123456789abcdef0123456789abcdef\";"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"velmoraBridge\"]"), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos) << "every placeholder is filled";
}

// Three command keys get one grant each, admitting the loopback origin pattern and the window
// named "main". The rows show four outcomes. A granted call reaches the dispatcher, or the
// framework handler for a "plugin:" command. A wrong URL, a wrong window or a key with no grant is
// refused before either handler runs. A granted key that the dispatcher does not know is answered
// "not found".
TEST(RouteBridgeCall, RefusesWhatNoGrantAdmitsAndSendsFrameworkKeysTheirOwnWay) {
  AccessControl access;
  // compile is dereferenced at once, so the pattern text is assumed to compile.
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
    // Collects every outcome sent to the responder; the single-answer check below proves that
    // neither the routing nor a handler answers twice.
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
        Invocation{row.command, json::Value::object(), row.window, row.url, responder, {}});
    // `reached` stays empty when the routing rejects the call before handing it to any handler.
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
