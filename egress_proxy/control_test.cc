/*
 * Table-driven tests of the control API's pure functions. judge_control_head gets raw heads
 * checked against the token "tok". Each head is expected either to be refused with a given code or
 * to be accepted with a body length to read. control_body_host is run on accepted and rejected
 * JSON bodies, allow_answer is compared byte for byte against entries from parse_allow_entry, and
 * constant_time_equals must agree with ordinary equality. Each case carries a name that is
 * streamed into its failure message, so a failing row identifies itself.
 */
#include "egress_proxy/control.h"

#include <gtest/gtest.h>

namespace orvanti::egress {
namespace {

TEST(JudgeControlHead, OrderOfChecks) {
  const std::string token = "tok";
  struct Case {
    const char* name;
    std::string head;
    std::uint16_t code;  // 0: read the body
    std::size_t body_length;
  };
  // A head that fails several checks gets the code of the earliest one; "missing token" uses GET
  // /anything yet expects 401, not 404.
  const Case cases[] = {
      {"good", "POST /allow HTTP/1.1\r\nAuthorization: Bearer tok\r\ncontent-length: 20\r\n\r\n", 0,
       20},
      {"no version", "POST /allow\r\nauthorization: Bearer tok\r\nContent-Length: 1\r\n\r\n", 0, 1},
      {"name case and blanks",
       "POST /allow HTTP/1.1\r\n AUTHORIZATION :  Bearer tok \r\ncontent-length:+4096\r\n\r\n", 0,
       4096},
      {"last header wins",
       "POST /allow HTTP/1.1\r\nauthorization: x\r\nauthorization: Bearer tok\r\n"
       "content-length: 9\r\ncontent-length: 3\r\n\r\n",
       0, 3},
      {"no blank at all", "POST\r\nauthorization: Bearer tok\r\n\r\n", 400, 0},
      {"empty head", "", 400, 0},
      {"missing token", "GET /anything HTTP/1.1\r\n\r\n", 401, 0},
      {"lower-case scheme word", "POST /allow HTTP/1.1\r\nauthorization: bearer tok\r\n\r\n", 401,
       0},
      {"token prefix only", "POST /allow HTTP/1.1\r\nauthorization: Bearer to\r\n\r\n", 401, 0},
      {"wrong method", "GET /allow HTTP/1.1\r\nauthorization: Bearer tok\r\n\r\n", 404, 0},
      {"trailing slash", "POST /allow/ HTTP/1.1\r\nauthorization: Bearer tok\r\n\r\n", 404, 0},
      {"two blanks: empty path", "POST  /allow HTTP/1.1\r\nauthorization: Bearer tok\r\n\r\n",
       404, 0},
      {"no content-length", "POST /allow HTTP/1.1\r\nauthorization: Bearer tok\r\n\r\n", 400, 0},
      {"content-length 4097",
       "POST /allow HTTP/1.1\r\nauthorization: Bearer tok\r\ncontent-length: 4097\r\n\r\n", 400, 0},
      {"content-length 0",
       "POST /allow HTTP/1.1\r\nauthorization: Bearer tok\r\ncontent-length: 0\r\n\r\n", 400, 0},
      {"content-length malformed",
       "POST /allow HTTP/1.1\r\nauthorization: Bearer tok\r\ncontent-length: 1x\r\n\r\n", 400, 0},
      {"content-length overflow",
       "POST /allow HTTP/1.1\r\nauthorization: Bearer tok\r\n"
       "content-length: 99999999999999999999999\r\n\r\n",
       400, 0},
  };
  // A code of 0 means acceptance, so only the length is compared; for refusals the length is not
  // looked at.
  for (const Case& c : cases) {
    ControlHead judged = judge_control_head(c.head, token);
    if (c.code == 0) {
      EXPECT_FALSE(judged.refusal) << c.name;
      EXPECT_EQ(judged.body_length, c.body_length) << c.name;
    } else {
      // ASSERT ends the test when the refusal is absent, because the next line dereferences it.
      ASSERT_TRUE(judged.refusal) << c.name;
      EXPECT_EQ(judged.refusal->code, c.code) << c.name;
    }
  }
  // A token that starts or ends with white space can never match a trimmed header value.
  ControlHead spaced =
      judge_control_head("POST /allow HTTP/1.1\r\nauthorization: Bearer x \r\n\r\n", "x ");
  // The header value trims to "Bearer x", while the expected text is "Bearer x ", one byte longer,
  // so the size flag alone refuses it.
  ASSERT_TRUE(spaced.refusal);
  EXPECT_EQ(spaced.refusal->code, 401);
}

TEST(ControlBody, NeedsAnObjectWithAStringHost) {
  // White space around the object is accepted, the host keeps its case, and other members are
  // ignored.
  EXPECT_EQ(*control_body_host(" {\"host\": \"Example.COM\", \"x\": 1} "), "Example.COM");
  // The last bad body is a valid object followed by "x", so the whole body must be one JSON value.
  for (const char* bad : {"{\"host\": 1}", "{\"hosts\": \"a\"}", "[\"a\"]", "host=a", "",
                          "{\"host\": \"a\"} x"}) {
    EXPECT_FALSE(control_body_host(bad)) << bad;
  }
}

TEST(AllowAnswer, ExactBytes) {
  std::string body = "{\"allowed\": \"example.com\", \"ports\": \"80,443\"}";
  // Counted by hand: 28 fixed characters, 11 for "example.com" and 6 for "80,443".
  ASSERT_EQ(body.size(), 45u);
  // A bare "Example.COM" answers as lower-case "example.com" with ports 80 and 443. With ":8443"
  // only that port is listed, and 43 is 45 less the two characters "8443" is shorter than
  // "80,443".
  EXPECT_EQ(allow_answer(*parse_allow_entry("Example.COM")),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 45\r\n\r\n" +
                body);
  EXPECT_EQ(allow_answer(*parse_allow_entry("example.com:8443")),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 43\r\n\r\n"
            "{\"allowed\": \"example.com\", \"ports\": \"8443\"}");
}

// Only the answers can be checked here: that they take no longer or shorter by where the texts
// first differ is a property of the code's shape (no early exit), which a test cannot time
// reliably. The cases put the first difference at every place that an early exit would treat
// differently.
TEST(ConstantTimeEquals, AnswersAsEqualityWhereverTheTextsDiffer) {
  const std::string expected = "Bearer abc";
  // The first difference falls on the first byte, right after the prefix, or on the last byte;
  // other cases are shorter, longer or empty, or add a NUL, which needs the explicit length 11 to
  // be kept.
  const std::string given[] = {"Bearer abc", "bearer abc", "Bearer xbc", "Bearer abd", "Bearer ab",
                               "Bearer abcd", "", "B", std::string("Bearer abc\0", 11),
                               "Bearer abc" + std::string(100, 'c')};
  for (const std::string& text : given) {
    EXPECT_EQ(constant_time_equals(text, expected), text == expected) << testing::PrintToString(text);
  }
  // Two empty texts are equal although the loop never runs; "x" against "" differs only in size.
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("x", ""));
}

}  // namespace
}  // namespace orvanti::egress
