// Marshalling clipboard calls to the main thread and waiting for their answers.
#include "desktop_shell/commands/main_thread_clipboard.h"

#include <functional>
#include <future>
#include <memory>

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

}  // namespace

Expected<std::string> MainThreadClipboard::read_uri_list() {
  return on_main<std::string>(app_, [this] { return clipboard_.read_uri_list(); });
}

Expected<std::string> MainThreadClipboard::read_text() {
  return on_main<std::string>(app_, [this] { return clipboard_.read_text(); });
}

Expected<ClipboardImage> MainThreadClipboard::read_image() {
  return on_main<ClipboardImage>(app_, [this] { return clipboard_.read_image(); });
}

ClipboardVoid MainThreadClipboard::write_image(const ClipboardImage& image) {
  // The encoding happens here, on the caller's thread; the main thread only takes the clipboard.
  return on_main<std::monostate>(app_, clipboard_.prepare_write_image(image));
}

}  // namespace orvanti::desktop
