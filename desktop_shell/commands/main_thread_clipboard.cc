// Marshalling clipboard calls to the main thread: writes wait for their answers, reads answer there.
#include "desktop_shell/commands/main_thread_clipboard.h"

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace orvanti::desktop {
namespace {

constexpr char kEnded[] = "the application has ended";

template <class T>
Expected<T> on_main(App& app, std::function<Expected<T>()> call) {
  auto promise = std::make_shared<std::promise<Expected<T>>>();
  std::future<Expected<T>> answer = promise->get_future();
  // The task holds the only reference to the promise: a task dropped unrun (the loop has ended)
  // breaks it, which releases the wait below.
  if (!app.post_to_main([promise = std::move(promise), call = std::move(call)] { promise->set_value(call()); })) {
    return Unexpected{kEnded};
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Unexpected{kEnded};
  }
}

// A read's answer until the main thread takes it; dropped untaken (the task never ran), it
// answers that the application has ended.
template <class T>
class ReadOnMain {
 public:
  explicit ReadOnMain(ClipboardReadDone<T> done) : done_(std::move(done)) {}
  ~ReadOnMain() {
    if (done_) done_(Unexpected{kEnded});
  }
  ReadOnMain(const ReadOnMain&) = delete;
  ReadOnMain& operator=(const ReadOnMain&) = delete;
  ClipboardReadDone<T> take() { return std::exchange(done_, nullptr); }

 private:
  ClipboardReadDone<T> done_;
};

// `read` runs on the main thread with the clipboard it holds: the task may outlive the caller.
template <class T, class Read>
void read_on_main(App& app, std::shared_ptr<NativeClipboard> clipboard, ClipboardReadDone<T> done, Read read) {
  auto pending = std::make_shared<ReadOnMain<T>>(std::move(done));
  (void)app.post_to_main([pending, clipboard = std::move(clipboard), read] { read(*clipboard, pending->take()); });
}

}  // namespace

void MainThreadClipboard::read_uri_list(ClipboardReadDone<std::string> done) {
  read_on_main(app_, clipboard_, std::move(done),
               [](NativeClipboard& clipboard, ClipboardReadDone<std::string> on_main) {
                 clipboard.read_uri_list(std::move(on_main));
               });
}

void MainThreadClipboard::read_text(ClipboardReadDone<std::string> done) {
  read_on_main(app_, clipboard_, std::move(done),
               [](NativeClipboard& clipboard, ClipboardReadDone<std::string> on_main) {
                 clipboard.read_text(std::move(on_main));
               });
}

void MainThreadClipboard::read_image(ClipboardReadDone<ClipboardImage> done) {
  read_on_main(app_, clipboard_, std::move(done),
               [](NativeClipboard& clipboard, ClipboardReadDone<ClipboardImage> on_main) {
                 clipboard.read_image(std::move(on_main));
               });
}

ClipboardVoid MainThreadClipboard::write_image(const ClipboardImage& image) {
  // The encoding happens here, on the caller's thread; the main thread only takes the clipboard.
  return on_main<std::monostate>(app_, clipboard_->prepare_write_image(image));
}

}  // namespace orvanti::desktop
