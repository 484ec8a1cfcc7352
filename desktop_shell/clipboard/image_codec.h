// The picture formats of the clipboard: PNG encoding and decoding (libpng, 8-bit RGBA, no gamma
// correction) and the bitmap offered beside the PNG. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/clipboard/clipboard.h"

namespace orvanti::desktop {

// The decoder's bound on the decoded picture (width x height x 4 bytes), checked against the PNG's
// header before any pixel memory is taken.
inline constexpr std::uint64_t PNG_DECODE_MAX_BYTES = 512ull * 1024 * 1024;

// A PNG of the picture: 8 bits per channel, RGBA, the fastest compression level with adaptive row
// filtering. REQUIRES: pixels.size() == width * height * 4, both sizes within 32 bits.
Expected<std::vector<std::uint8_t>> encode_png(const ClipboardImage& image);

// Decodes a PNG file (the format is not guessed: anything else is an error) into 8-bit RGBA,
// whatever its colour type and bit depth: palettes and grey expanded, transparency keys turned
// into alpha, 16-bit samples scaled to 8 bits, interlacing undone. A picture whose RGBA pixels
// would take more than `max_bytes` is refused from its header. The error texts are the decoder's.
Expected<ClipboardImage> decode_png(const std::uint8_t* data, std::size_t size,
                                    std::uint64_t max_bytes = PNG_DECODE_MAX_BYTES);
inline Expected<ClipboardImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  return decode_png(bytes.data(), bytes.size());
}

// A BMP file of the picture: a version-5 header, 32-bit BGRA pixels with alpha masks, rows from
// top to bottom. The same REQUIRES as encode_png.
std::vector<std::uint8_t> encode_bmp(const ClipboardImage& image);

}  // namespace orvanti::desktop
