// Turning the clipboard's file list, text or picture into the records the web UI receives.
#include "desktop_shell/clipboard/clipboard.h"

#include <limits>
#include <memory>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/managed_state.h"

namespace orvanti::desktop {

// Optional fields are written only when set, so an absent one is left out rather than written as
// null.
json::Value to_json(const ClipboardFile& file) {
  json::Value out = json::Value::object();
  out["name"] = file.name;
  if (file.path) out["path"] = *file.path;
  if (file.dataBase64) out["dataBase64"] = *file.dataBase64;
  if (file.mime) out["mime"] = *file.mime;
  return out;
}

// Keys go in the order "text", then "files"; the tests compare the compact text, so this order is
// visible.
json::Value to_json(const ClipboardContent& content) {
  json::Value files = json::Value::array();
  for (const ClipboardFile& file : content.files) files.push_back(to_json(file));
  json::Value out = json::Value::object();
  out["text"] = content.text;
  out["files"] = std::move(files);
  return out;
}

// Trace of "/home/ann/photos//./": trailing slashes are stripped to "...//.", the "/." ending
// drops the dot, the loop strips the slashes again, and the name after the last '/' is "photos".
// "/", "." and ".." leave an empty name or "..", so the whole path is returned.
std::string clipboard_file_name(std::string_view path) {
  std::string_view rest = path;
  // Drop trailing separators and "." components: "a/b/", "a/b/." and "a/b//./" all name b.
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A bare "." is cut to empty as well, which then falls through to the whole path.
    if (rest == "." || (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // The fallback returns the original path, slashes and all, repaired to valid UTF-8.
  if (name.empty() || name == "..") return utf8::to_valid(path);
  return utf8::to_valid(name);
}

std::vector<ClipboardFile> clipboard_files_from_paths(std::vector<std::string> paths) {
  std::vector<ClipboardFile> files;
  files.reserve(paths.size());
  for (std::string& path : paths) {
    ClipboardFile file;
    file.name = clipboard_file_name(path);
    file.path = utf8::to_valid(path);
    files.push_back(std::move(file));
  }
  return files;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is lowered, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (orvanti::text::to_ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!starts_with_ignoring_case(uri, kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t path_start = rest.find('/');
  // With no '/' after the authority there is no path, so the URI is refused.
  if (path_start == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, path_start);
  // Another machine's file is no path here.
  if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
  std::string_view encoded = rest.substr(path_start);
  // A query or fragment is not part of the path.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // An escape needs two characters after the '%'; "%2" at the end is refused, not kept
      // literally.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Decoded bytes are taken as they are: "%2F" becomes a real '/' and "%ff" a raw 0xff byte,
      // with no UTF-8 check here.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // A NUL is refused whether it was escaped or literal.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
  }
  return path;
}

// Lines split on LF with one trailing CR removed, so CRLF and LF lists read alike. The last line
// needs no line break.
std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_uri_to_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

// Both sizes must fit in 32 bits before they are multiplied, which keeps the product in 64 bits.
// 4096 x 2048 = 0x800000 is exactly the limit and passes; 4096 x 2049 fails. The buffer must hold
// exactly 4 bytes per pixel, neither more nor less.
bool clipboard_image_offerable(const ClipboardImage& image) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (image.width > kMax32 || image.height > kMax32) return false;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;  // both below 2^32: no overflow
  if (pixels > CLIPBOARD_IMAGE_MAX_PIXELS) return false;
  return pixels * 4 == image.pixels.size();
}

namespace {

// The last step of a reading: a picture within the limits as one PNG record, else nothing.
ClipboardContent content_from_image(const Expected<ClipboardImage>& image) {
  if (!image || !clipboard_image_offerable(*image)) return {};
  auto png = encode_png(*image);
  // The limit applies to the PNG bytes; the Base64 text sent on is about 4/3 of that size.
  if (!png || png->size() > CLIPBOARD_IMAGE_MAX_PNG_BYTES) return {};
  ClipboardFile record;
  record.name = "image.png";
  record.dataBase64 = base64_encode(*png);
  record.mime = "image/png";
  ClipboardContent content;
  content.files.push_back(std::move(record));
  return content;
}

}  // namespace

// The steps chain through callbacks: each lambda moves `done` into the next one, and `clipboard`
// is held by reference, so the caller keeps it alive until `done` runs. Any error other than
// kClipboardOwnerSilent means no data of that kind and moves on to the next step.
void read_clipboard_content(NativeClipboard& clipboard, std::function<void(ClipboardContent)> done) {
  // Files, then text, then a picture: each step starts only when the one before has found nothing.
  // An owner that did not answer one step would not answer the next: the reading ends there.
  clipboard.read_uri_list([&clipboard, done = std::move(done)](Expected<std::string> list) mutable {
    if (list) {
      std::vector<std::string> paths = paths_from_uri_list(*list);
      // Empty paths are dropped before the cap, so they cannot take one of the CLIPBOARD_MAX_FILES
      // places.
      std::erase_if(paths, [](const std::string& path) { return path.empty(); });
      // The cap keeps the first paths in list order.
      if (paths.size() > CLIPBOARD_MAX_FILES) paths.resize(CLIPBOARD_MAX_FILES);
      if (!paths.empty()) return done(ClipboardContent{{}, clipboard_files_from_paths(std::move(paths))});
    } else if (list.error() == kClipboardOwnerSilent) {
      return done(ClipboardContent{});
    }
    clipboard.read_text([&clipboard, done = std::move(done)](Expected<std::string> text) mutable {
      // An empty text counts as no text, so the reading goes on to the picture.
      if (text && !text->empty()) return done(ClipboardContent{std::move(*text), {}});
      if (!text && text.error() == kClipboardOwnerSilent) return done(ClipboardContent{});
      clipboard.read_image(
          [done = std::move(done)](Expected<ClipboardImage> image) { done(content_from_image(image)); });
    });
  });
}

void read_clipboard_text(NativeClipboard& clipboard, std::function<void(std::string)> done) {
  clipboard.read_text([done = std::move(done)](Expected<std::string> text) {
    // Every error, the silent owner's included, reads as the empty text.
    done(text ? std::move(*text) : std::string());
  });
}

// The callback holds the shared_ptr, which keeps the registered clipboard alive until its
// asynchronous answer arrives.
void read_paste_payload(const ManagedState& state, std::function<void(json::Value)> done) {
  std::shared_ptr<NativeClipboard> clipboard = state.try_get<NativeClipboard>();
  if (!clipboard) return done(to_json(ClipboardContent{}));
  // The reference is taken before the shared_ptr is moved into the callback, because the move
  // empties `clipboard`.
  NativeClipboard& reader = *clipboard;
  read_clipboard_content(reader, [clipboard = std::move(clipboard), done = std::move(done)](ClipboardContent content) {
    done(to_json(content));
  });
}

}  // namespace orvanti::desktop
