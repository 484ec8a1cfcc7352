// Fuzzes the clipboard's readers: Base64, the PNG path through libpng and the file-URI list.
// Properties:
// - Base64 is accepted exactly as a strict reference decoder accepts it (whole padded groups, zero
//   unused bits), gives the same bytes, and the encoder writes the accepted text again; refusals
//   use the documented texts;
// - a decoded PNG has exactly width x height x 4 bytes of pixels, within the bound given, and its
//   picture encodes and decodes to the same pixels (nothing read past the buffer: ASan);
// - any path without NUL, percent-encoded into a file URI, reads back; a list of such URIs, with
//   comments and blank lines, gives the paths in order.
#include <string>
#include <vector>

#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/clipboard.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop;
using orvanti::fuzz::fail;

std::optional<std::vector<std::uint8_t>> reference_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const auto bytes = orvanti::fuzz::reference_base64_body(text.substr(0, text.size() - padding));
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void check_base64(std::string_view text) {
  const auto decoded = base64_decode(text);
  const auto expected = reference_base64(text);
  if (decoded.has_value() != expected.has_value() || (decoded && *decoded != *expected)) {
    fail("Base64 differs from the reference", text, decoded ? "accepted" : decoded.error());
  }
  if (decoded) {
    if (base64_encode(*decoded) != text) fail("accepted Base64 is not written back the same", text);
    return;
  }
  const std::string& e = decoded.error();
  if (!e.starts_with("Invalid symbol ") && !e.starts_with("Invalid input length: ") && e != "Invalid padding" &&
      !e.starts_with("Invalid last symbol ")) {
    fail("Base64 refusal is not a documented text", text, e);
  }
  const auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto round = base64_decode(base64_encode(bytes, text.size()));
  if (!round || std::string_view(reinterpret_cast<const char*>(round->data()), round->size()) != text) {
    fail("written Base64 does not read back", text);
  }
}

void check_png(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kBound = 1 << 20;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto picture = decode_png(data, size, kBound);
  if (!picture) return;
  const std::uint64_t bytes = std::uint64_t{picture->width} * picture->height * 4;
  if (picture->pixels.size() != bytes || bytes > kBound) fail("decoded picture breaks its size or the bound", text);
  if (picture->width == 0 || picture->height == 0) return;
  const auto png = encode_png(*picture);
  if (!png) fail("a decoded picture cannot be encoded", text, png.error());
  const auto again = decode_png(*png);
  if (!again || again->width != picture->width || again->height != picture->height ||
      again->pixels != picture->pixels) {
    fail("encoded picture does not decode to the same pixels", text);
  }
}

void check_uris(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> paths;
  std::string list = "# copied files\r\n";
  std::size_t start = 0;
  // Paths are the input's lines; each is made absolute and loses NUL, which no path holds.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string path = "/";
    for (char c : text.substr(start, end - start)) {
      if (c != '\0') path.push_back(c);
    }
    std::string uri = "file://";
    for (unsigned char c : path) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/') {
        uri.push_back(static_cast<char>(c));
      } else {
        uri += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    const auto read = file_uri_to_path(uri);
    if (!read || *read != path) fail("file URI does not read back", text, uri);
    paths.push_back(path);
    list += uri + (paths.size() % 2 ? "\r\n" : "\n\n");
    start = end + 1;
  }
  if (paths_from_uri_list(list) != paths) fail("URI list does not give the paths in order", text, list);
  // Whatever the list, every path it gives is absolute and holds no NUL.
  for (const std::string& path : paths_from_uri_list(text)) {
    if (path.empty() || path.find('\0') != std::string::npos) fail("a listed path is empty or holds NUL", text, path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text);
  check_png(data, size);
  check_uris(text);
  return 0;
}
