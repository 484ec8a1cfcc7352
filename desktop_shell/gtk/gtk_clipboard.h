// The system clipboard on GTK 3: the CLIPBOARD selection read and written through the toolkit.
// Main thread only (asserted), but for prepare_write_image: the selection is served and answered
// by the main loop. Callers on other threads go through MainThreadClipboard
// (commands/main_thread_clipboard.h).
#pragma once

#include <chrono>

#include "desktop_shell/clipboard/clipboard.h"

namespace orvanti::desktop {

// How long a read waits for the clipboard's owner to answer before it counts as nothing there.
// A hung owner would otherwise hold the main loop (and the whole window) for as long as it hangs.
inline constexpr std::chrono::milliseconds kClipboardOwnerTimeout{1000};

class GtkSystemClipboard final : public NativeClipboard {
 public:
  explicit GtkSystemClipboard(std::chrono::milliseconds owner_timeout = kClipboardOwnerTimeout)
      : owner_timeout_(owner_timeout) {}

  // "text/uri-list".
  Expected<std::string> read_uri_list() override;
  // "UTF8_STRING" as sent, else the toolkit's conversion of the other text targets.
  Expected<std::string> read_text() override;
  // "image/png" through our decoder, else a bitmap ("image/bmp") through the toolkit's loader.
  // Either is refused from its header when it has more than CLIPBOARD_IMAGE_MAX_PIXELS pixels,
  // which would not be offered anyway, so another program cannot make us allocate more.
  Expected<ClipboardImage> read_image() override;
  // Offers "image/png" and "image/bmp", and nothing else, until another program takes the clipboard.
  ClipboardVoid write_image(const ClipboardImage& image) override;
  // Any thread: encodes both formats; the step it returns takes the clipboard (main thread).
  WriteStep prepare_write_image(const ClipboardImage& image) override;

 private:
  std::chrono::milliseconds owner_timeout_;
};

}  // namespace orvanti::desktop
