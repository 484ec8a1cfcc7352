// The bodies of the host-service commands that reject with an error text: the folder and
// save-file dialogs, and the screenshot that the web UI hands over for the clipboard. Each runs on
// the worker thread of its async command and blocks it (dialogs, file writing, decoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_shell/app.h"
#include "desktop_shell/clipboard/clipboard.h"
#include "desktop_shell/commands.h"

namespace orvanti::desktop {

inline constexpr std::size_t SCREENSHOT_MAX_BASE64_CHARS = 0x2000000;  // 32 MiB of Base64 text

inline constexpr char kNotAValidPath[] = "URL is not a valid path";
inline constexpr char kScreenshotTooLarge[] = "Screenshot exceeds the 32 MB transfer limit";
inline constexpr char kScreenshotSizeChanged[] = "Screenshot dimensions changed during transfer";

struct SelectDirectoryResult {
  bool canceled = false;
  std::vector<std::string> filePaths;
};

struct SaveTextFileResult {
  bool canceled = false;
  std::optional<std::string> filePath;
};

// Either accepted (width and height as received) or refused with one of the two texts above.
struct ScreenshotResult {
  bool success = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string error;
};

json::Value to_json(const SelectDirectoryResult& result);  // {"canceled", "filePaths"}
json::Value to_json(const SaveTextFileResult& result);     // {"canceled", "filePath": text or null}
json::Value to_json(const ScreenshotResult& result);       // {"success", "width", "height"} or {"success", "error"}

// Asks for one folder. Cancelling is a result; a choice without a local path rejects with
// kNotAValidPath.
CommandResult select_directory(Dialogs& dialogs, const SelectDirectoryOptions& options);

// Asks where to save, then writes the content's bytes there as they are (replace_file_contents).
// Rejects with kNotAValidPath or the system's error text.
CommandResult save_text_file(Dialogs& dialogs, const SaveTextFileOptions& options);

// Checks the transfer, decodes the PNG and puts the picture on the clipboard. The size limit and a
// size mismatch are refused results; Base64, PNG and clipboard failures reject with their texts.
CommandResult capture_screenshot(NativeClipboard& clipboard, const ScreenshotImage& image);

}  // namespace orvanti::desktop
