// Watching a job's child and its pipes from one thread: the end of the child without reaping it
// (the job layer reaps its own children), and reads of a pipe that never block. Used by one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/expected.h"
#include "desktop_shell/host/unique_fd.h"
#include "desktop_shell/python_runner/installer_progress.h"

namespace orvanti::desktop::python_runner {

class ExitWatch {
 public:
  // REQUIRES: `pid` is an unreaped child of this process (a JobChild that is still open).
  explicit ExitWatch(pid_t pid);

  // Readable once the child has ended; -1 where the system has no process descriptors, and then
  // the caller polls peek() every kFallbackPollMs.
  int fd() const { return fd_.get(); }
  static constexpr int kFallbackPollMs = 50;

  // How the child ended, or absent while it runs. The child is not reaped. Errors are the system's
  // texts.
  Expected<std::optional<InstallerExit>> peek() const;

 private:
  pid_t pid_;
  host::UniqueFd fd_;
};

// Puts `fd` in non-blocking mode.
void set_non_blocking(int fd);

// One read of at most 8192 bytes from a non-blocking pipe: the bytes (empty at the end of the
// stream), absent when nothing is there yet, or the system's error text.
Expected<std::optional<std::string>> read_some(int fd);

}  // namespace orvanti::desktop::python_runner
