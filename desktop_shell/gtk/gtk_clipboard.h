// The system clipboard on GTK 3: the CLIPBOARD selection read and written through the toolkit.
// Main thread only (asserted), but for prepare_write_image: the selection is served and answered
// by the main loop. Callers on other threads go through MainThreadClipboard
// (commands/main_thread_clipboard.h).
#pragma once

#include <chrono>
#include <memory>

#include "desktop_shell/clipboard/clipboard.h"
#include "desktop_shell/clipboard/owner_requests.h"

namespace orvanti::desktop {

// How long a read gives the clipboard's owner to answer one request before it counts as nothing
// there. A hung owner would otherwise hold the read (and the page's call) for as long as it hangs;
// one second was too short for a live owner starved of the processor on a busy machine (reads
// came back empty under load), so a hung one now costs a paste a few seconds instead.
inline constexpr std::chrono::milliseconds kClipboardOwnerTimeout{3000};

class GtkSystemClipboard final : public NativeClipboard {
 public:
  // The page's reads. Made on any thread (before the toolkit starts, too); used on the main thread.
  explicit GtkSystemClipboard(std::chrono::milliseconds owner_timeout = kClipboardOwnerTimeout);

  // The same clipboard for the Edit menu's paste: it shares the owner's state, and its requests go
  // before every page read's, with a place of their own, so that a paste never waits behind them.
  std::shared_ptr<GtkSystemClipboard> menu_reader() const;
  // Whether a page read started now would be taken; the commands refuse it when not (see
  // kClipboardPageReadsWaiting).
  bool accepts_page_read() const;
  // How many requests the owner is being asked now, for every reader of this clipboard: also those
  // a read gave up on, until the toolkit ends them.
  std::size_t requests_in_flight() const;

  // Each read asks for the offered targets, then for one of them; `done` runs from the main loop
  // once the owner has answered or the time-out has passed for each request (at once when this
  // program owns the clipboard). Requests beyond kClipboardOwnerRequestsInFlight wait their turn
  // first. Once a request has timed out, the read ends with kClipboardOwnerSilent, and while that
  // owner holds the clipboard without answering, later reads end so at once, asking nothing (see
  // OwnerRequestQueue::silent). A read still in flight when the main loop ends never answers.
  // "text/uri-list".
  void read_uri_list(ClipboardReadDone<std::string> done) override;
  // "UTF8_STRING" as sent, else the toolkit's conversion of the other text targets.
  void read_text(ClipboardReadDone<std::string> done) override;
  // "image/png" through our decoder, else a bitmap ("image/bmp") through the toolkit's loader.
  // Either is refused from its header when it has more than CLIPBOARD_IMAGE_MAX_PIXELS pixels,
  // which would not be offered anyway, so another program cannot make us allocate more.
  void read_image(ClipboardReadDone<ClipboardImage> done) override;
  // Offers "image/png" and "image/bmp", and nothing else, until another program takes the clipboard.
  ClipboardVoid write_image(const ClipboardImage& image) override;
  // Any thread: encodes both formats; the step it returns takes the clipboard (main thread).
  WriteStep prepare_write_image(const ClipboardImage& image) override;
  // The exit: reads waiting their turn, and reads started later (also the menu's), end unanswered
  // at once, dropping what they hold (the page's replies) while the application still runs.
  void end_reads();

 private:
  GtkSystemClipboard(std::chrono::milliseconds owner_timeout, std::shared_ptr<OwnerRequestQueue> requests,
                     ClipboardReadLane lane)
      : owner_timeout_(owner_timeout), requests_(std::move(requests)), lane_(lane) {}

  std::chrono::milliseconds owner_timeout_;
  std::shared_ptr<OwnerRequestQueue> requests_;
  ClipboardReadLane lane_;
};

}  // namespace orvanti::desktop
