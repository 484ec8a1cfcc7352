#include "desktop_shell/host/console_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "desktop_shell/host/unique_fd.h"

namespace orvanti::desktop::host {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Shared by the handle and the writer thread, so that a thread still blocked on its console when
// the handle (or the whole process) goes away touches nothing that has been freed.
struct ConsoleWriter::Queue {
  UniqueFd fd;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> texts;  // guarded by mutex
  std::size_t bytes = 0;          // guarded by mutex; counts the text being written too
  bool closing = false;           // guarded by mutex
};

void ConsoleWriter::drain(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->closing || !queue->texts.empty(); });
    if (queue->texts.empty()) return;
    std::string text = std::move(queue->texts.front());
    queue->texts.pop_front();
    lock.unlock();
    write_all(queue->fd.get(), text);
    lock.lock();
    queue->bytes -= text.size();
  }
}

ConsoleWriter::ConsoleWriter(int fd, std::size_t capacity) : capacity_(capacity) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  struct stat status {};
  if (::fstat(copy.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    direct_fd_ = copy.release();
    return;
  }
  auto queue = std::make_shared<Queue>();
  queue->fd = std::move(copy);
  try {
    std::thread([queue] { drain(queue); }).detach();
  } catch (const std::system_error&) {
    return;  // no echo without a thread; the log keeps every line
  }
  queue_ = std::move(queue);
}

ConsoleWriter::~ConsoleWriter() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closing = true;
  }
  queue_->wake.notify_one();
}

bool ConsoleWriter::write(std::string text) {
  if (direct_fd_ >= 0) {
    write_all(direct_fd_, text);
    return true;
  }
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (text.size() > capacity_ - queue_->bytes) return false;
    try {
      queue_->texts.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
      return false;
    }
    queue_->bytes += queue_->texts.back().size();
  }
  queue_->wake.notify_one();
  return true;
}

}  // namespace orvanti::desktop::host
