/*
 * Checks the UTF-8 helpers against hand-built byte sequences. Validation must accept only
 * well-formed sequences, and append and decode_next must round-trip scalars at every encoded
 * length. count_scalars must count scalars rather than bytes, to_valid must insert one replacement
 * per maximal ill-formed prefix, and truncate_with_ellipsis must cut by scalars.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

namespace orvanti::utf8 {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "hello", true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe4\xb8\xad", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"max scalar", "\xf4\x8f\xbf\xbf", true},
      {"embedded nul", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe4\xb8", false},
      {"bad continuation", "\xe4\x41\xad", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.name;
}

TEST(Utf8, AppendAndDecodeAgree) {
  // One scalar for each encoded length, U+0000 and the largest scalar included, so every branch of
  // append runs. pos must land exactly at the end.
  for (const char32_t cp : {U'\0', U'A', U'\u00e9', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append(text, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decode_next(text, pos), cp);
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Utf8, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), 4u);
}

TEST(Utf8, RepairsEachMaximalIllFormedPrefixWithOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string repaired;
  };
  const Case cases[] = {
      {"well-formed stays", "plain ä¸­", "plain ä¸­"},
      {"stray byte", "a\xffz", "a\uFFFDz"},
      {"two stray bytes", "\xff\xfe", "\uFFFD\uFFFD"},
      {"truncated three-byte: one replacement", "\xe2\x82", "\uFFFD"},
      {"truncated four-byte: one replacement", "\xf0\x9f\x98", "\uFFFD"},
      {"truncated then ASCII", "\xf0\x9f\x98z", "\uFFFDz"},
      {"overlong: each byte", "\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate: each byte", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF: each byte", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid(c.bytes), c.repaired) << c.name;
}

TEST(Utf8, TruncatesByScalarsAndMarksTheCut) {
  const std::string wide = "\xe9\x94\x99";  // one scalar of three bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", 3, ""},
      {"exactly the limit", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc\u2026"},
      {"never inside a scalar", wide + wide + wide + wide, 3, wide + wide + wide + "\u2026"},
      {"repaired before counting", "ab\xff", 3, "ab\uFFFD"},
      {"zero keeps only the mark", "a", 0, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace orvanti::utf8
