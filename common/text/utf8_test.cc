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

}  // namespace
}  // namespace orvanti::utf8
