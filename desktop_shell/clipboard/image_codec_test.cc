/*
 * Tests the clipboard image codec through its public functions alone. PngLayout and write_png
 * build PNG files of any colour type, depth and interlacing with libpng directly, so the decoder
 * is checked against files it did not encode. with_claimed_size forges a header whose sides
 * disagree with the pixel data, patching the header's checksum so that the decoder reaches the
 * size check. The BMP test reads the little-endian header fields at fixed offsets and checks the
 * pixel bytes after them.
 */
#include "desktop_shell/clipboard/image_codec.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace orvanti::desktop {
namespace {

// Raw rows of any PNG colour type and depth, written with libpng, for the decoder to read back.
struct PngLayout {
  png_uint_32 width, height;
  int depth, color;
  // write_png derives the row stride as rows.size() / height, so this must hold exactly height
  // rows of equal length.
  std::vector<std::uint8_t> rows;  // packed rows, as libpng expects for this type and depth
  std::vector<png_color> palette;
  // tRNS entries for the first palette indices; indices past its end stay opaque, which the
  // palette case expects as 0xff.
  std::vector<png_byte> palette_alpha;
  bool interlaced = false;
};

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

bool write_png_rows(const PngLayout* layout, png_bytep* rows, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // No error handler is given, so libpng's default one longjmps back here; png and info are plain
  // pointers, so nothing is skipped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_bytes, nullptr);
  png_set_IHDR(png, info, layout->width, layout->height, layout->depth, layout->color,
               layout->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!layout->palette.empty()) {
    png_set_PLTE(png, info, layout->palette.data(), static_cast<int>(layout->palette.size()));
  }
  if (!layout->palette_alpha.empty()) {
    png_set_tRNS(png, info, layout->palette_alpha.data(), static_cast<int>(layout->palette_alpha.size()), nullptr);
  }
  png_set_gAMA(png, info, 1.0);  // a file gamma that a correcting decoder would act on
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// A failed write is recorded by EXPECT_TRUE, and the returned bytes may then be partial.
std::vector<std::uint8_t> write_png(PngLayout layout) {
  const std::size_t stride = layout.rows.size() / layout.height;
  std::vector<png_bytep> rows(layout.height);
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = layout.rows.data() + y * stride;
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(write_png_rows(&layout, rows.data(), &out));
  return out;
}

TEST(Png, RoundTripsRgbaPixelForPixel) {
  ClipboardImage image{7, 5, {}};
  // i * 37 + 11 is truncated to a byte, so neighbouring bytes differ and any swap or shift of
  // channels shows.
  for (std::size_t i = 0; i < 7 * 5 * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  EXPECT_EQ(back->pixels, image.pixels);
}

TEST(Png, DecodesEveryColourTypeToEightBitRgbaWithoutGammaCorrection) {
  struct Case {
    const char* name;
    PngLayout layout;
    std::vector<std::uint8_t> rgba;
  };
  // Worked cases: in grey 1, 0x80 holds the bits 1 and 0, giving white then black; in grey+alpha
  // 16, 0x1234 scales to 0x12 and 0x8000 to 0x80; in palette 4, 0x01 holds indices 0 and 1, and
  // only index 0 has a tRNS entry (0x40).
  const Case cases[] = {
      {"grey 8", {2, 1, 8, PNG_COLOR_TYPE_GRAY, {0x10, 0xf0}, {}, {}}, {0x10, 0x10, 0x10, 0xff, 0xf0, 0xf0, 0xf0, 0xff}},
      {"grey 1", {2, 1, 1, PNG_COLOR_TYPE_GRAY, {0x80}, {}, {}}, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff}},
      {"grey+alpha 16",
       {1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {0x12, 0x34, 0x80, 0x00}, {}, {}},
       {0x12, 0x12, 0x12, 0x80}},
      {"rgb 16",
       {1, 1, 16, PNG_COLOR_TYPE_RGB, {0xff, 0xff, 0x00, 0x00, 0x80, 0x80}, {}, {}},
       {0xff, 0x00, 0x80, 0xff}},
      {"palette 4 with alpha",
       {2, 1, 4, PNG_COLOR_TYPE_PALETTE, {0x01}, {{1, 2, 3}, {200, 100, 50}}, {0x40}},
       {1, 2, 3, 0x40, 200, 100, 50, 0xff}},
      {"rgba interlaced",
       {3, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, std::vector<std::uint8_t>(36, 0x5a), {}, {}, true},
       std::vector<std::uint8_t>(36, 0x5a)},
  };
  for (const Case& c : cases) {
    auto decoded = decode_png(write_png(c.layout));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, c.layout.width) << c.name;
    EXPECT_EQ(decoded->height, c.layout.height) << c.name;
    EXPECT_EQ(decoded->pixels, c.rgba) << c.name;
  }
}

// A valid 1x1 PNG whose header claims other sides (with the header's checksum fixed).
std::vector<std::uint8_t> with_claimed_size(std::uint32_t width, std::uint32_t height) {
  auto png = encode_png(ClipboardImage{1, 1, {1, 2, 3, 4}});
  EXPECT_TRUE(png);
  std::vector<std::uint8_t> bytes = *png;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // In the header these sides are big-endian, unlike the BMP fields.
  put32(16, width);  // IHDR data starts after the signature (8), length (4) and type (4)
  put32(20, height);
  // The header's type and data span 17 bytes from offset 12 (4 + 13), so its CRC sits at 16 + 13 =
  // 29.
  put32(29, static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17)));
  return bytes;
}

TEST(Png, RefusesOtherFormatsTruncationsAndBombsWithTheDecodersText) {
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1};
  auto refused = decode_png(jpeg);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a PNG"), std::string::npos) << refused.error();

  auto whole = encode_png(ClipboardImage{2, 2, std::vector<std::uint8_t>(16, 9)});
  ASSERT_TRUE(whole);
  // Forty bytes end inside the second chunk's 8-byte header, since the signature and IHDR take 33,
  // so the read callback runs out while the header is still being read.
  std::vector<std::uint8_t> cut(whole->begin(), whole->begin() + 40);
  auto truncated = decode_png(cut);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.error().empty());

  // 16384 x 16384 x 4 bytes is 1 GiB: refused from the header, before any pixel memory is taken.
  auto bomb = decode_png(with_claimed_size(16384, 16384));
  // 16384 * 16384 * 4 is 2^30, twice the default 512 MiB limit.
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("memory limit"), std::string::npos) << bomb.error();
  // A claimed size within the limit reaches the pixel data, which is too short for it.
  auto short_data = decode_png(with_claimed_size(3, 3));
  EXPECT_FALSE(short_data);
}

TEST(Bmp, IsTopDownBgraWithAVersionFiveHeader) {
  std::vector<std::uint8_t> bmp = encode_bmp(ClipboardImage{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}});
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{bmp[at]} | std::uint32_t{bmp[at + 1]} << 8 | std::uint32_t{bmp[at + 2]} << 16 |
           std::uint32_t{bmp[at + 3]} << 24;
  };
  ASSERT_EQ(bmp.size(), 14u + 124u + 8u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(u32(2), bmp.size());
  // 14 + 124 = 138, where the pixels begin.
  EXPECT_EQ(u32(10), 138u);
  EXPECT_EQ(u32(14), 124u);
  // Offset 22 is 14 + 8: the height field of the info header.
  EXPECT_EQ(static_cast<std::int32_t>(u32(22)), -2);  // top-down
  // The masks follow the 40 bytes of the basic header: red at 14 + 40 = 54, and alpha three fields
  // later at 66.
  EXPECT_EQ(u32(54), 0x00ff0000u);
  EXPECT_EQ(u32(66), 0xff000000u);
  // Each RGBA pixel becomes BGRA: 1, 2, 3, 4 turns into 3, 2, 1, 4.
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin() + 138, bmp.end()),
            (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

}  // namespace
}  // namespace orvanti::desktop
