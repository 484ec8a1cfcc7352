/*
 * Table-driven checks of quoted cover named escapes, controls, a bidi override, valid UTF-8 kept
 * as it is and a truncated sequence. Checks of trim_unicode cover mixed ASCII and Unicode spaces,
 * an all-space input and a trailing stray byte.
 */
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

TEST(Text, TrimsUnicodeSpace) {
  // The literal is split so that "\xa0" does not absorb the following 'a' as a further hex digit.
  EXPECT_EQ(trim_unicode(" \t\xc2\xa0" "a b\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trim_unicode("\xc2\xa0"), "");
  EXPECT_EQ(trim_unicode("x\xa0"), "x\xa0");  // a stray byte is content, not space

}

}  // namespace
}  // namespace orvanti::egress
