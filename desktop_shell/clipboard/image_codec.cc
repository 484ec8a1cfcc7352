// PNG through libpng, and the BMP writer.
//
// libpng reports errors by longjmp. Every function that calls setjmp below keeps only trivially
// destructible locals between setjmp and the libpng calls; C++ objects live in the caller and are
// reached through pointers, so a longjmp skips no destructor.
#include "desktop_shell/clipboard/image_codec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace orvanti::desktop {
namespace {

// Where libpng's messages land; its error handler copies the text here, then longjmps.
struct CodecErrors {
  char message[256] = "";
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* errors = static_cast<CodecErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// --- encoding ---------------------------------------------------------------------------------

struct WriteSink {
  std::vector<std::uint8_t>* out;
  bool out_of_memory = false;
};

void write_to_sink(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void flush_sink(png_structp) {}

// Returns false with errors->message set. `rows` holds one pointer per row.
bool encode_into(const ClipboardImage& image, png_bytep* rows, WriteSink* sink, CodecErrors* errors) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(errors->message, sizeof errors->message, "%s", "cannot start the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (errors->message[0] == '\0') std::snprintf(errors->message, sizeof errors->message, "%s", "PNG encoder failed");
    return false;
  }
  png_set_write_fn(png, sink, write_to_sink, flush_sink);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive: the best filter per row
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// --- decoding ---------------------------------------------------------------------------------

struct ReadSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;
};

void read_from_source(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  if (source->size - source->offset < size) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->data + source->offset, size);
  source->offset += size;
}

// The decoding between the header and the pixels, split so that the pixel buffer (a C++ object)
// is sized by the caller between the two libpng phases.
struct DecodeState {
  std::uint64_t max_bytes = PNG_DECODE_MAX_BYTES;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
};

// Reads the header and sets up conversion to 8-bit RGBA. False with errors->message set.
bool decode_header(ReadSource* source, DecodeState* state, CodecErrors* errors) {
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, errors, on_png_error, on_png_warning);
  if (state->png == nullptr) {
    std::snprintf(errors->message, sizeof errors->message, "%s", "cannot start the PNG decoder");
    return false;
  }
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) {
    std::snprintf(errors->message, sizeof errors->message, "%s", "cannot start the PNG decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_read_fn(state->png, source, read_from_source);
  // The memory bound below is the limit; libpng's own default caps the sides at 1,000,000 pixels.
  png_set_user_limits(state->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(state->png, state->info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int color = 0;
  int interlace = 0;
  png_get_IHDR(state->png, state->info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  state->width = width;
  state->height = height;
  if (std::uint64_t{width} * height * 4 > state->max_bytes) {
    std::snprintf(errors->message, sizeof errors->message,
                  "the decoded image of %ux%u pixels exceeds the decoder's memory limit of %llu bytes", width,
                  height, static_cast<unsigned long long>(state->max_bytes));
    return false;
  }
  // No gamma handling is asked for, so samples pass through unchanged.
  png_set_expand(state->png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(state->png);
  png_set_gray_to_rgb(state->png);
  if ((color & PNG_COLOR_MASK_ALPHA) == 0) png_set_add_alpha(state->png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);
  if (png_get_rowbytes(state->png, state->info) != std::size_t{width} * 4) {
    std::snprintf(errors->message, sizeof errors->message, "%s", "the PNG does not convert to 8-bit RGBA");
    return false;
  }
  return true;
}

bool decode_pixels(DecodeState* state, png_bytep* rows, CodecErrors* errors) {
  (void)errors;
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_read_image(state->png, rows);
  png_read_end(state->png, nullptr);
  return true;
}

}  // namespace

Expected<std::vector<std::uint8_t>> encode_png(const ClipboardImage& image) {
  if (image.width == 0 || image.height == 0) return Unexpected{"a PNG needs at least one pixel"};
  std::vector<png_bytep> rows(image.height);
  auto* base = const_cast<std::uint8_t*>(image.pixels.data());  // libpng's row type is not const
  for (std::size_t y = 0; y < image.height; ++y) rows[y] = base + y * image.width * 4;
  std::vector<std::uint8_t> out;
  WriteSink sink{&out};
  CodecErrors errors;
  if (!encode_into(image, rows.data(), &sink, &errors)) return Unexpected{std::string(errors.message)};
  return out;
}

Expected<ClipboardImage> decode_png(const std::uint8_t* data, std::size_t size, std::uint64_t max_bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return Unexpected{"the data is not a PNG file (its signature is missing)"};
  }
  ReadSource source{data, size};
  DecodeState state;
  state.max_bytes = max_bytes;
  CodecErrors errors;
  struct Cleanup {
    DecodeState& state;
    ~Cleanup() { png_destroy_read_struct(&state.png, &state.info, nullptr); }
  } cleanup{state};
  if (!decode_header(&source, &state, &errors)) return Unexpected{std::string(errors.message)};

  ClipboardImage image;
  image.width = state.width;
  image.height = state.height;
  image.pixels.resize(std::size_t{state.width} * state.height * 4);
  std::vector<png_bytep> rows(state.height);
  for (std::size_t y = 0; y < state.height; ++y) rows[y] = image.pixels.data() + y * std::size_t{state.width} * 4;
  if (!decode_pixels(&state, rows.data(), &errors)) return Unexpected{std::string(errors.message)};
  return image;
}

std::vector<std::uint8_t> encode_bmp(const ClipboardImage& image) {
  constexpr std::uint32_t kFileHeader = 14;
  constexpr std::uint32_t kInfoHeader = 124;  // BITMAPV5HEADER
  const std::uint64_t pixel_bytes = std::uint64_t{image.width} * image.height * 4;
  std::vector<std::uint8_t> out;
  out.reserve(kFileHeader + kInfoHeader + pixel_bytes);
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // File header.
  out.push_back('B');
  out.push_back('M');
  u32(static_cast<std::uint32_t>(kFileHeader + kInfoHeader + pixel_bytes));
  u32(0);
  u32(kFileHeader + kInfoHeader);
  // Version-5 info header: a negative height puts the first row at the top.
  u32(kInfoHeader);
  u32(static_cast<std::uint32_t>(image.width));
  u32(static_cast<std::uint32_t>(-static_cast<std::int64_t>(image.height)));
  u16(1);   // planes
  u16(32);  // bits per pixel
  u32(3);   // BI_BITFIELDS
  u32(static_cast<std::uint32_t>(pixel_bytes));
  u32(2835);  // 72 dpi, in pixels per metre
  u32(2835);
  u32(0);  // palette size
  u32(0);  // important colours
  u32(0x00ff0000);  // red mask
  u32(0x0000ff00);  // green mask
  u32(0x000000ff);  // blue mask
  u32(0xff000000);  // alpha mask
  u32(0x73524742);  // colour space "sRGB"
  for (int i = 0; i < 9; ++i) u32(0);  // end points, unused for sRGB
  for (int i = 0; i < 3; ++i) u32(0);  // gamma, unused for sRGB
  u32(4);  // intent: LCS_GM_IMAGES
  u32(0);  // profile data
  u32(0);  // profile size
  u32(0);  // reserved
  for (std::size_t i = 0; i + 4 <= image.pixels.size(); i += 4) {
    out.push_back(image.pixels[i + 2]);
    out.push_back(image.pixels[i + 1]);
    out.push_back(image.pixels[i]);
    out.push_back(image.pixels[i + 3]);
  }
  return out;
}

}  // namespace orvanti::desktop
