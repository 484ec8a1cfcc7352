/*
 * Exercises the JSON reader and both writers end to end. Text goes through parse, and the
 * resulting Value is either written back with write_compact or write_spaced and compared with
 * expected text, or refused, in which case its error message is compared word for word. A replaced
 * global operator new counts every allocated byte, so one test can bound the reader's work by
 * memory instead of time. RepeatedKeys is filled by the two-argument parse and read back through
 * size, object, key and object_is.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Counts the bytes this test program allocates, so that a test can measure a reader's work as
// memory written rather than as time, which a loaded machine makes unreliable.
namespace {
// Atomic so that allocations from any thread are counted. Tests read it before and after a call
// and use only the difference, so its starting value never matters.
std::atomic<std::size_t> allocated_bytes{0};
}  // namespace

// Kept out of line: inlined into a caller, the compiler would pair the caller's new with free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter only accumulates and synchronizes no other data.
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would wrongly throw bad_alloc here. Asking for one byte keeps
  // a zero-size request succeeding with a distinct pointer, as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete hand memory to free, matching the malloc above. If either
// were left to the library, a library deallocation would be paired with this malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvanti::json {
namespace {

// One input text and the exact compact text the writer must produce after reading it.
struct RoundTrip {
  const char* input;
  const char* compact;
};

TEST(JsonReader, ReadsAndWritesBackCompact) {
  // The integer limits are covered here: 2^64-1 stays unsigned and one more becomes a double,
  // INT64_MIN stays signed and one less becomes a double. Doubles are always written with a
  // fraction or an exponent. Escapes are decoded to UTF-8 and re-escaped only where required. A
  // repeated key keeps its first position with its last value.
  const RoundTrip cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"1E+2", "100.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"123456789012345678e3", "1.2345678901234568e20"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e-400", "0.0"},
      {"\"a\\u00e9\\ud83d\\ude00\\/\"", "\"a\xc3\xa9\xf0\x9f\x98\x80/\""},
      {"\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\"\\\\\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"\r\n\t{\"k\" : [true , null]}\n", "{\"k\":[true,null]}"},
  };
  // ASSERT stops at the first unreadable input, because dereferencing a failed result is not
  // allowed.
  for (const auto& c : cases) {
    const auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input << ": " << value.error();
    EXPECT_EQ(write_compact(*value), c.compact) << c.input;
  }
}

// Non-negative integers read as unsigned and negative ones as signed. Anything with a fraction, an
// exponent, a minus zero or too many digits for 64 bits reads as a double.
TEST(JsonReader, KeepsThreeNumberKindsApart) {
  EXPECT_TRUE(parse("1")->is_number_unsigned());
  EXPECT_TRUE(parse("-1")->is_number_integer());
  EXPECT_TRUE(parse("1.0")->is_number_float());
  EXPECT_TRUE(parse("1e0")->is_number_float());
  EXPECT_TRUE(parse("-0")->is_number_float());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  // The most negative int64 comes back exactly as INT64_MIN.
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

// A refused input paired with its full error text, which names the rule broken and gives a 1-based
// line and column.
struct Refusal {
  const char* input;
  const char* error;
};

TEST(JsonReader, RefusesWithLineAndColumn) {
  // A column points at the offending character, or one past the last character when input ends
  // early: three spaces give column 4. A leading zero ends the number, so "01" fails as trailing
  // characters at column 2. A byte-order mark is refused as not starting a value.
  const Refusal cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {"{", "unexpected end of input at line 1 column 2"},
      {"nul", "unexpected end of input at line 1 column 4"},
      {"nulx", "invalid literal at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "unexpected end of input at line 1 column 2"},
      {"1.", "unexpected end of input at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "unexpected end of input at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"a\nb\"", "control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid unicode escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"abc", "unexpected end of input at line 1 column 5"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.input);
    ASSERT_FALSE(value) << c.input;
    EXPECT_EQ(value.error(), c.error) << c.input;
  }
}

TEST(JsonReader, NestingLimitIs127Levels) {
  // Builds `levels` opening brackets followed by as many closing ones; 3 gives [[[]]].
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
  };
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  // The 128th opening bracket, at column 128, is where the limit is reported.
  const auto too_deep = parse(nested(128, '[', ']'));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Objects count toward the same limit. 127 nested objects pass, and one enclosing array makes
  // 128 levels and fails.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  EXPECT_FALSE(parse("[" + objects + "]"));
}

TEST(JsonReader, RepeatedKeysInLargeObjectsKeepFirstPositionAndLaterValue) {
  // Past the linear-scan limit the reader switches to its hash index; both must agree.
  std::string text = "{";
  // Keys k0 to k999 are written once, then k3 and k999 again. The object keeps 1000 members: k3
  // stays at index 3 with its later string value, k999 becomes null, and untouched keys such as
  // k500 keep their values.
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"late\",\"k999\":null}";
  const auto value = parse(text);
  ASSERT_TRUE(value) << value.error();
  const auto& object = value->get_ref<const Object&>();
  ASSERT_EQ(object.size(), 1000u);
  // Members are read by position through the iterator, so the test checks the kept order and not
  // just the lookup.
  const auto member = [&](std::size_t i) { return *(object.begin() + static_cast<std::ptrdiff_t>(i)); };
  EXPECT_EQ(member(3).first, "k3");
  EXPECT_EQ(member(3).second, "late");
  EXPECT_TRUE(member(999).second.is_null());
  EXPECT_EQ(member(500).second, 500u);
}

// Each repeat is recorded as the JSON Pointer of the object holding it (empty for the root) plus
// the key. In pointers, '/' is written ~1 and '~' is written ~0.
TEST(JsonReader, ListsRepeatedKeysWithTheObjectThatHoldsThem) {
  struct Row {
    std::string text;
    std::vector<std::pair<std::string, std::string>> repeated;  // {object pointer, key}
  };
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  many += "\"k7\":1}";
  const std::vector<Row> rows = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2,"a":3})", {{"", "a"}, {"", "a"}}},
      // An escaped key is the same key.
      {R"({"options":{"content":"x","\u0063ontent":"y"}})", {{"/options", "content"}}},
      {R"([{"x":[0,{"y":1,"y":2}]}])", {{"/0/x/1", "y"}}},
      {R"({"a/b~":{"k":1,"k":2}})", {{"/a~1b~0", "k"}}},
      // The earlier value, with its own repeat, is replaced: only the member's repeat remains.
      {R"({"o":{"k":1,"k":2},"o":{"k":3}})", {{"", "o"}}},
      {R"({"o":{"k":1},"o":{"k":2,"k":3}})", {{"", "o"}, {"/o", "k"}}},
      {many, {{"", "k7"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    RepeatedKeys repeated;
    // A parse that records stale repeats runs first, so each expected list also shows that the
    // record is reset rather than appended to.
    ASSERT_TRUE(parse(R"({"stale":0,"stale":1})", repeated));
    const auto value = parse(row.text, repeated);
    ASSERT_TRUE(value) << value.error();
    // Collecting repeats must not change the value read.
    EXPECT_EQ(*value, *parse(row.text));
    std::vector<std::pair<std::string, std::string>> got;
    for (std::size_t i = 0; i < repeated.size(); ++i) {
      got.emplace_back(repeated.object(i), repeated.key(i));
      // object_is must agree with the pointer text that object returns.
      EXPECT_TRUE(repeated.object_is(i, got.back().first));
    }
    EXPECT_EQ(got, row.repeated);
  }
}

// Bounds the bytes allocated while recording repeats to 64 per input byte, so recording stays
// proportional to the text even for long, deep paths.
TEST(JsonReader, RepeatsCostNoMoreThanTheirText) {
  struct Row {
    std::string name;
    std::string text;
    std::size_t repeats;
    std::string object;  // the pointer of the object that holds the last repeat
    std::vector<std::string> not_object;
  };
  // The same key 200,000 times in one object.
  std::string flat = "{\"a\":0";
  for (int i = 0; i < 200000; ++i) flat += ",\"a\":0";
  flat += "}";
  // 100 levels under 1000-character keys, then 2,000 objects that each repeat a key, all
  // replaced by a later writing of their member but the last. Spelling each repeat's path
  // would copy the 100 levels per repeat.
  std::string deep;
  std::string deep_pointer;
  for (int level = 0; level < 100; ++level) {
    // Each key is 999 letters ending in '/' on odd levels and '~' on even ones, so the pointer
    // must escape both; deep_pointer spells them ~1 and ~0.
    const std::string key = std::string(999, static_cast<char>('a' + level % 26)) + (level % 2 ? "/" : "~");
    deep += "{\"" + key + "\":";
    deep_pointer += "/" + key.substr(0, 999) + (level % 2 ? "~1" : "~0");
  }
  deep += "{";
  // The loop writes 2,000 "m" members and one more follows, giving 2,000 repeats of m. Each
  // replaced value's own x repeat is dropped, and the last value adds one y repeat. That makes
  // 2,001 entries, with the y repeat last, under deep_pointer/m.
  for (int i = 0; i < 2000; ++i) deep += "\"m\":{\"x\":0,\"x\":1},";
  deep += "\"m\":{\"y\":0,\"y\":1}}";
  for (int level = 0; level < 100; ++level) deep += "}";
  const std::vector<Row> rows = {
      {"flat", flat, 200000, "", {"/a", "/"}},
      // Each later "m" is listed, and only the last value's own repeat stays.
      {"deep", deep, 2000 + 1, deep_pointer + "/m", {deep_pointer, deep_pointer + "/mm", deep_pointer + "/m/y", "/m"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RepeatedKeys repeated;
    const std::size_t before = allocated_bytes.load();
    const auto value = parse(row.text, repeated);
    const std::size_t allocated = allocated_bytes.load() - before;
    ASSERT_TRUE(value) << value.error();
    // The input text is already built before the count is taken, so only the reader's and
    // RepeatedKeys' allocations count against the allowance.
    EXPECT_LT(allocated, 64 * row.text.size());
    ASSERT_EQ(repeated.size(), row.repeats);
    EXPECT_EQ(repeated.object(row.repeats - 1), row.object);
    EXPECT_TRUE(repeated.object_is(row.repeats - 1, row.object));
    // Prefixes and near misses of the expected pointer must not match, so object_is has to compare
    // the whole path.
    for (const std::string& other : row.not_object) EXPECT_FALSE(repeated.object_is(row.repeats - 1, other));
  }
}

TEST(JsonReader, ManyKeysReadInOnePass) {
  // 200,000 distinct keys: a reader quadratic in the key count would take minutes here.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  text += "}";
  const auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 200000u);
}

// The spaced writer adds one space after each separator between tokens and leaves string contents,
// commas and colons included, untouched.
TEST(JsonWriter, SpacedWriterPutsOneBlankAfterColonsAndCommas) {
  const auto value = parse(R"({"success":true,"data":{"xs":[1,2.5,-3],"e":{},"a":[]},"s":"a,b: c"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_spaced(*value), R"({"success": true, "data": {"xs": [1, 2.5, -3], "e": {}, "a": []}, "s": "a,b: c"})");
}

// JSON has no infinity or NaN, so the writer emits null for both.
TEST(JsonWriter, NonFiniteDoublesBecomeNull) {
  EXPECT_EQ(write_compact(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write_compact(Value(std::nan(""))), "null");
}

// Each sample, including the smallest subnormal and the largest finite double, is written and read
// back. The text must parse as a float again and compare equal to the original.
TEST(JsonWriter, DoublesReadBackExactly) {
  const double samples[] = {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456.789, 9007199254740993.0, 1e21, 2.5e-5};
  for (const double d : samples) {
    const std::string text = write_compact(Value(d));
    const auto back = parse(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

// find matches keys case-sensitively. It returns nullptr both for a missing key and for a value
// that is not an object.
TEST(JsonFind, LooksUpExactKeysInObjectsOnly) {
  const auto value = parse(R"({"a":1,"A":2})");
  ASSERT_TRUE(value);
  ASSERT_NE(find(*value, "A"), nullptr);
  EXPECT_EQ(*find(*value, "A"), 2u);
  EXPECT_EQ(find(*value, "b"), nullptr);
  EXPECT_EQ(find(Value::array({1}), "a"), nullptr);
}

}  // namespace
}  // namespace orvanti::json
