#include "egress_proxy/text.h"

#include <gtest/gtest.h>

namespace orvanti::egress {
namespace {

TEST(Quoted, EscapesWhatWouldBreakOrHideInAMessage) {
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const Case& c : {Case{"SECRET_VAR", "\"SECRET_VAR\""},
                        {"a\"b\\c", "\"a\\\"b\\\\c\""},
                        {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
                        {"\x1b[2J\x7f", "\"\\u{1b}[2J\\u{7f}\""},
                        {"caf\xc3\xa9 'x'", "\"caf\xc3\xa9 'x'\""},
                        {"\xe2\x80\xae", "\"\\u{202e}\""},
                        {"\xc3", "\"\\x{c3}\""}}) {
    EXPECT_EQ(egress::quoted(c.text), c.shown) << c.shown;
  }
}

TEST(Text, TrimsUnicodeSpaceAndRepairsUtf8) {
  EXPECT_EQ(trim_unicode(" \t\xc2\xa0" "a b\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trim_unicode("\xc2\xa0"), "");
  EXPECT_EQ(trim_unicode("x\xa0"), "x\xa0");  // a stray byte is content, not space

  struct Case {
    std::string bytes;
    std::string repaired;
  };
  for (const Case& c : {Case{"plain", "plain"},
                        {"a\xffz", "a\xef\xbf\xbdz"},
                        {"\xe2\x82", "\xef\xbf\xbd"},          // truncated: one replacement
                        {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
                        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
                        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
                        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}}) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
  }
}

}  // namespace
}  // namespace orvanti::egress
