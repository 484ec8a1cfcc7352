// Reading what the user copied: the records the web UI receives, the pure steps that turn the
// clipboard's file list, text or picture into them, and the interface of the system clipboard
// that the toolkit layer implements (and tests fake). Pure functions: any thread; the readings
// answer on the clipboard's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::desktop {

class ManagedState;

inline constexpr std::size_t CLIPBOARD_MAX_FILES = 100;
inline constexpr std::uint64_t CLIPBOARD_IMAGE_MAX_PIXELS = 0x800000;     // 4096 x 2048
inline constexpr std::size_t CLIPBOARD_IMAGE_MAX_PNG_BYTES = 0x2000000;  // 32 MiB, before Base64

// One copied item: a file or folder (name and path), or a picture (name, PNG data and mime).
struct ClipboardFile {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> dataBase64;
  std::optional<std::string> mime;
};

struct ClipboardContent {
  std::string text;
  std::vector<ClipboardFile> files;
};

// A picture as the clipboard reads and writes it: 4 bytes per pixel (red, green, blue, alpha),
// rows from top to bottom with no gaps.
struct ClipboardImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// {"name", "path"?, "dataBase64"?, "mime"?}: absent fields are left out, never null.
json::Value to_json(const ClipboardFile& file);
// {"text", "files"}: both always present.
json::Value to_json(const ClipboardContent& content);

// The final name of a path under the platform's rules ("/" separates; trailing separators and a
// final "." are ignored; the root and a final ".." are not names), as lossy UTF-8. A path without
// a final name gives the whole path.
std::string clipboard_file_name(std::string_view path);

// One record per path, in order: name from clipboard_file_name, the path itself, no data.
std::vector<ClipboardFile> clipboard_files_from_paths(std::vector<std::string> paths);

// The local path that a "file:" URI names (empty host or "localhost", percent-decoded), or nullopt
// for any other URI, a malformed escape or a path that contains NUL.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// The paths of a "text/uri-list" (lines separated by CRLF or LF, "#" comment lines and blank
// lines skipped); URIs that name no local file are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view list);

// Whether a picture read off the clipboard may be offered: sizes that fit in 32 bits, 4 bytes for
// every pixel, and at most CLIPBOARD_IMAGE_MAX_PIXELS pixels.
bool clipboard_image_offerable(const ClipboardImage& image);

using ClipboardVoid = Expected<std::monostate>;

// The error of a read whose request the clipboard's owner let time out, or that was not sent
// because the owner is known to be silent. A reading made of several reads stops at it, so that
// it waits out a silent owner at most once.
inline constexpr std::string_view kClipboardOwnerSilent = "the clipboard's owner did not answer";

// Why a command refuses a read of the page's: too many of its reads already wait for the owner.
inline constexpr std::string_view kClipboardReadsRefused = "too many clipboard reads are waiting; try again later";

// Where a read's answer goes: called once, on the clipboard's thread, possibly before the read
// returns (when the answer is at hand).
template <class T>
using ClipboardReadDone = std::function<void(Expected<T>)>;

// The system clipboard. Reads answer with an error text when the clipboard holds no data of that
// kind or its owner does not answer in time; the error is never shown to the web UI. A read never
// waits for the owner inside the call: the owner answers through the clipboard thread's loop, which
// meanwhile goes on with other work. Thread rules are the implementation's: the toolkit's clipboard
// reads on the main thread and marshals writes.
class NativeClipboard {
 public:
  virtual ~NativeClipboard() = default;
  // The copied files as a "text/uri-list" text.
  virtual void read_uri_list(ClipboardReadDone<std::string> done) = 0;
  // The copied text, up to its first NUL, as UTF-8 (ill-formed bytes become U+FFFD).
  virtual void read_text(ClipboardReadDone<std::string> done) = 0;
  virtual void read_image(ClipboardReadDone<ClipboardImage> done) = 0;
  // Replaces the whole clipboard content with the picture, offered as PNG and as a bitmap.
  virtual ClipboardVoid write_image(const ClipboardImage& image) = 0;

  // write_image in two steps, for callers on another thread than the clipboard's: any thread may
  // run this one, which does the work that needs no clipboard (encoding); the step it returns
  // finishes the write on the clipboard's thread. By default all the work is in the second step.
  // `image` must outlive the returned step.
  using WriteStep = std::function<ClipboardVoid()>;
  virtual WriteStep prepare_write_image(const ClipboardImage& image) {
    return [this, &image] { return write_image(image); };
  }
};

// Each of these answers through `done` like the reads it is made of: once, on the clipboard's
// thread, possibly before it returns. The clipboard must outlive the answer.

// The copied files when there are any (at most CLIPBOARD_MAX_FILES), else the copied text when it
// is not empty, else a copied picture as one "image.png" record within the limits, else nothing.
// Never fails: every clipboard problem reads as nothing of that kind, and an owner that does not
// answer (kClipboardOwnerSilent) as nothing at all, without the steps after it.
void read_clipboard_content(NativeClipboard& clipboard, std::function<void(ClipboardContent)> done);

// The clipboard's text exactly as read, or the empty text when it cannot be read.
void read_clipboard_text(NativeClipboard& clipboard, std::function<void(std::string)> done);

// The payload of the event "menu:paste": the JSON form of read_clipboard_content on the clipboard
// registered in `state` as NativeClipboard (held until the answer), or of an empty reading when
// none is registered. Main thread (the toolkit's clipboard is read there).
void read_paste_payload(const ManagedState& state, std::function<void(json::Value)> done);

}  // namespace orvanti::desktop
