// The dialog commands and the screenshot command.
#include "desktop_shell/commands/host_commands.h"

#include "common/text/utf8.h"
#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/commands/file_replace.h"

namespace orvanti::desktop {

// filePaths is always an array, even on cancel, e.g. {"canceled":true,"filePaths":[]}.
json::Value to_json(const SelectDirectoryResult& result) {
  json::Value out = json::Value::object();
  out["canceled"] = result.canceled;
  out["filePaths"] = json::Value::array();
  for (const std::string& path : result.filePaths) out["filePaths"].push_back(path);
  return out;
}

json::Value to_json(const SaveTextFileResult& result) {
  json::Value out = json::Value::object();
  out["canceled"] = result.canceled;
  // A cancel leaves filePath empty, which is written as JSON null rather than omitted.
  out["filePath"] = result.filePath ? json::Value(*result.filePath) : json::Value(nullptr);
  return out;
}

json::Value to_json(const ScreenshotResult& result) {
  json::Value out = json::Value::object();
  out["success"] = result.success;
  // Only the fields for one outcome are written: width and height on success, error on refusal.
  if (result.success) {
    out["width"] = result.width;
    out["height"] = result.height;
  } else {
    out["error"] = result.error;
  }
  return out;
}

CommandResult select_directory(Dialogs& dialogs, const SelectDirectoryOptions& options) {
  // The folder dialog gets no proposed name, only the optional title.
  std::optional<DialogChoice> chosen = dialogs.pick_folder(FileDialog{options.title, std::nullopt});
  SelectDirectoryResult result;
  // An empty choice means the user cancelled, which is a normal result and not a rejection.
  if (!chosen) {
    result.canceled = true;
    return to_json(result);
  }
  // DialogChoice is a variant; any alternative other than a filesystem path rejects.
  const auto* path = std::get_if<std::filesystem::path>(&*chosen);
  if (path == nullptr) return Unexpected{kNotAValidPath};
  // Native path bytes need not be UTF-8; to_valid makes them usable as JSON text.
  result.filePaths.push_back(utf8::to_valid(path->native()));
  return to_json(result);
}

CommandResult save_text_file(Dialogs& dialogs, const SaveTextFileOptions& options) {
  std::optional<DialogChoice> chosen = dialogs.save_file(FileDialog{options.title, options.defaultPath});
  SaveTextFileResult result;
  if (!chosen) {
    result.canceled = true;
    return to_json(result);
  }
  const auto* path = std::get_if<std::filesystem::path>(&*chosen);
  if (path == nullptr) return Unexpected{kNotAValidPath};
  // The write happens before filePath is set, so a failed write rejects with its error text and no
  // path is ever reported for content that was not written.
  if (auto written = replace_file_contents(*path, options.content); !written) return Unexpected{written.error()};
  result.filePath = utf8::to_valid(path->native());
  return to_json(result);
}

CommandResult capture_screenshot(NativeClipboard& clipboard, const ScreenshotImage& image) {
  ScreenshotResult result;
  // Before any decoding, so that an oversized transfer costs nothing more.
  if (image.pngBase64.size() > SCREENSHOT_MAX_BASE64_CHARS) {
    result.error = kScreenshotTooLarge;
    return to_json(result);
  }
  auto png = base64_decode(image.pngBase64);
  if (!png) return Unexpected{png.error()};
  auto picture = decode_png(*png);
  // Assigning a fresh empty vector frees the encoded buffer, which clear() would keep allocated.
  png = std::vector<std::uint8_t>();  // the encoded bytes are not needed beside the pixels
  if (!picture) return Unexpected{picture.error()};
  // The decoded size must match what the sender declared, e.g. a 5×3 PNG sent as 5×4 is refused as
  // a result, not rejected.
  if (picture->width != image.width || picture->height != image.height) {
    result.error = kScreenshotSizeChanged;
    return to_json(result);
  }
  if (auto written = clipboard.write_image(*picture); !written) return Unexpected{written.error()};
  result.success = true;
  // After the check above, the requested size equals the decoded one.
  result.width = image.width;
  result.height = image.height;
  return to_json(result);
}

}  // namespace orvanti::desktop
