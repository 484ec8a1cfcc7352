/*
 * Table-driven checks of which texts parse_ready_record accepts, the exact error text of each
 * refusal, and a round trip through ready_record_json.
 */
#include "desktop_shell/host/ready_record.h"

#include <gtest/gtest.h>

namespace orvanti::desktop::host {
namespace {

// Some accepted cases prove the span-based rules: repeated unknown keys, a nested object that
// holds "host", and an escaped key name.
TEST(ReadyRecord, Accepted) {
  struct Case {
    const char* name;
    const char* text;
    ReadyRecord record;
  } cases[] = {
      {"object", R"({"host":"127.0.0.1","port":5173})", {"127.0.0.1", 5173}},
      {"keys in any order", R"({"port":80,"host":"localhost"})", {"localhost", 80}},
      {"other keys ignored, even repeated", R"({"pid":12,"host":"h","pid":13,"port":1,"x":{"host":1}})", {"h", 1}},
      {"surrounding white space", " \t\r\n{\"host\":\"h\",\"port\":0}\r\n ", {"h", 0}},
      {"highest port", R"({"host":"h","port":65535})", {"h", 65535}},
      {"escaped key still names the field", R"({"ho\u0073t":"h","port":2})", {"h", 2}},
      {"array form", R"(["127.0.0.1", 5173])", {"127.0.0.1", 5173}},
  };
  // ASSERT_TRUE ends the test at the first failing case and prints its name and error, so *record
  // is never read from a failure.
  for (const Case& c : cases) {
    auto record = parse_ready_record(c.text);
    ASSERT_TRUE(record) << c.name << ": " << record.error();
    EXPECT_EQ(*record, c.record) << c.name;
  }
}

// Errors are matched in full, column included; in {"host":"h","port":70000}, column 20 is the
// first digit, where the value's span begins.
TEST(ReadyRecord, Refused) {
  struct Case {
    const char* name;
    const char* text;
    // The expected text, including the trailing " at line L column C".
    const char* error;
  } cases[] = {
      {"empty", "", "unexpected end of input at line 1 column 1"},
      {"trailing text", R"({"host":"h","port":1} x)", "trailing characters at line 1 column 23"},
      {"second object", R"({"host":"h","port":1}{})", "trailing characters at line 1 column 22"},
      {"port too large", R"({"host":"h","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 20"},
      {"negative port", R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {"fractional port", R"({"host":"h","port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 20"},
      {"port as text", R"({"host":"h","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 20"},
      {"host not text", R"({"host":1,"port":80})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"missing host", R"({"port":80})", "missing field `host` at line 1 column 11"},
      {"missing port", R"({"host":"h"})", "missing field `port` at line 1 column 12"},
      {"duplicate host", R"({"host":"a","port":1,"host":"b"})", "duplicate field `host` at line 1 column 22"},
      {"duplicate port", R"({"port":1,"host":"a","port":1})", "duplicate field `port` at line 1 column 22"},
      {"not a record", "5", "invalid type: integer `5`, expected struct ReadyRecord at line 1 column 1"},
      {"text instead of a record", R"("h")", "invalid type: string \"h\", expected struct ReadyRecord at line 1 column 1"},
      {"short array", R"(["h"])", "invalid length 1, expected struct ReadyRecord with 2 elements at line 1 column 5"},
      {"long array", R"(["h",1,2])", "invalid length 3, expected struct ReadyRecord with 2 elements at line 1 column 9"},
      {"array with port first", R"([1,"h"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto record = parse_ready_record(c.text);
    // ASSERT_FALSE ends the test if a case parses, so record.error() is only read on a failure.
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), c.error) << c.name;
  }
}

// The quote and backslash in odd show that append_string_literal escapes them and that parsing
// gives back an equal record.
TEST(ReadyRecord, WritesCompactJsonThatReadsBack) {
  const ReadyRecord record{"127.0.0.1", 5173};
  EXPECT_EQ(ready_record_json(record), R"({"host":"127.0.0.1","port":5173})");
  const ReadyRecord odd{"a\"b\\c", 0};
  EXPECT_EQ(ready_record_json(odd), R"({"host":"a\"b\\c","port":0})");
  EXPECT_EQ(*parse_ready_record(ready_record_json(odd)), odd);
}

}  // namespace
}  // namespace orvanti::desktop::host
