// A main-thread clipboard reached from any thread: each call runs on the main thread through the
// application's main queue. A write waits for its answer (it prepares its picture on the caller's
// thread first); a read answers on the main thread, and waits for nothing. Any thread; never write
// from a main-thread task that another thread waits on.
#pragma once

#include <memory>

#include "desktop_shell/app.h"
#include "desktop_shell/clipboard/clipboard.h"

namespace orvanti::desktop {

class MainThreadClipboard final : public NativeClipboard {
 public:
  // `app` must outlive this object; the reads' tasks on the main thread hold `clipboard`, so that
  // they may run after this object has gone.
  MainThreadClipboard(App& app, std::shared_ptr<NativeClipboard> clipboard)
      : app_(app), clipboard_(std::move(clipboard)) {}

  // Each fails with "the application has ended" when the main loop is gone before the call ran
  // (a read then answers on the thread that finds the loop gone).
  void read_uri_list(ClipboardReadDone<std::string> done) override;
  void read_text(ClipboardReadDone<std::string> done) override;
  void read_image(ClipboardReadDone<ClipboardImage> done) override;
  ClipboardVoid write_image(const ClipboardImage& image) override;

 private:
  App& app_;
  std::shared_ptr<NativeClipboard> clipboard_;
};

}  // namespace orvanti::desktop
