/*
 * Tests of base64_encode and base64_decode: round trips for each input length modulo 3 and for all
 * 256 byte values, and the exact error text for each kind of non-canonical input.
 */
#include "desktop_shell/clipboard/base64.h"

#include <gtest/gtest.h>

namespace orvanti::desktop {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The seven vectors cover empty input and remainders of 0, 1 and 2 bytes, so every padding form
// ("==", "=", none) is encoded and decoded.
TEST(Base64, EncodesAndDecodesEveryTailLength) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.plain)) << c.encoded;
  }
  std::vector<std::uint8_t> all(256);
  // Every byte value, in falling order, passes through encode and decode unchanged.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  auto round = base64_decode(base64_encode(all));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, all);
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  struct Case {
    std::string_view input, error;
  };
  // A symbol after padding is reported at the first "=": in "Zg==Zg==" that is offset 2. In
  // "Zh==", 'h' is 33, whose low four unused bits (mask 0xf) hold 1, so the text is refused. '9'
  // in "Zm9=" is 61, and 61 & 0x3 is 1.
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "Invalid symbol 58, offset 4."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},  // the URL-safe alphabet is not this one
      {"Zm\xc3\xa9", "Invalid symbol 195, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding inside the text
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vYmE", "Invalid padding"},   // padding left out
      {"Zg=", "Invalid padding"},       // short padding
      {"Zm8==", "Invalid symbol 61, offset 4."},
      {"Zm9vYg===", "Invalid symbol 61, offset 8."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.input);
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace orvanti::desktop
