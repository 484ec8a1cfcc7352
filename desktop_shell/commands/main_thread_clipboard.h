// A main-thread clipboard reached from any thread: each call runs on the main thread through the
// application's main queue while the caller waits (a write prepares its picture on the caller's
// thread first). Any thread; never call it from a main-thread task that another thread waits on.
#pragma once

#include "desktop_shell/app.h"
#include "desktop_shell/clipboard/clipboard.h"

namespace orvanti::desktop {

class MainThreadClipboard final : public NativeClipboard {
 public:
  // Both must outlive this object.
  MainThreadClipboard(App& app, NativeClipboard& clipboard) : app_(app), clipboard_(clipboard) {}

  // Each fails with "the application has ended" when the main loop is gone before the call ran.
  Expected<std::string> read_uri_list() override;
  Expected<std::string> read_text() override;
  Expected<ClipboardImage> read_image() override;
  ClipboardVoid write_image(const ClipboardImage& image) override;

 private:
  App& app_;
  NativeClipboard& clipboard_;
};

}  // namespace orvanti::desktop
