// The echo of host lines on one of the application's console streams. A console may stop taking
// bytes for good (a pipe into a pager that has not started reading, a terminal stopped with Ctrl+S),
// and the caller must never wait for it. Any thread: write(); only the writer's own thread, when it
// has one, writes to a console that can block.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace orvanti::desktop::host {

// Bytes of echo a console that does not keep up may hold back: four lines of the line limit.
inline constexpr std::size_t kConsoleQueueBytes = std::size_t{256} << 10;

// The console's open file description is shared with the shell and every process that inherited the
// stream, so it is never switched to non-blocking mode; and a poll before a blocking write cannot
// promise the write fits (a terminal's room is not a pipe's, another writer may come in between).
// So a console that can block (pipe, terminal, socket) gets a thread of its own that makes the
// blocking writes; callers only queue, and a text the bounded queue cannot hold is dropped whole. A
// regular file takes a write at once (as the log beside it does), so it is written directly and
// nothing is dropped.
class ConsoleWriter {
 public:
  // Echoes to a duplicate of `fd`, so that the number may be closed or reused meanwhile. When the
  // duplicate or the thread cannot be made, every text is dropped.
  explicit ConsoleWriter(int fd, std::size_t capacity = kConsoleQueueBytes);
  // Lets the thread finish what is queued and end; never waits for the console.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // One write() of `text` on the console, now or later; false when it was dropped.
  bool write(std::string text);

 private:
  struct Queue;
  // The thread's body: writes the queued texts in order until the handle is gone and none is left.
  static void drain(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;  // null: everything is dropped
  int direct_fd_ = -1;            // a regular file's duplicate, written by the callers
  std::size_t capacity_;
};

// Writes everything or gives up quietly on the first error (a closed pipe, a full disk): a
// console or log that cannot take a line never stops its writer.
void write_all(int fd, std::string_view bytes);

}  // namespace orvanti::desktop::host
