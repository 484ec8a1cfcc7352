/*
 * Implements ExitWatch and the pipe helpers on POSIX calls. The constructor tries to open a
 * process descriptor for the child, and peek() asks waitid about the child without reaping it.
 * read_some performs a single read, retried on interruption.
 */
#include "desktop_shell/python_runner/child_watch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop_shell/host/job_child.h"

namespace orvanti::desktop::python_runner {

ExitWatch::ExitWatch(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
  // When pidfd_open is missing or fails, fd_ stays empty and fd() reports -1, so the caller polls
  // instead.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fd_.reset(static_cast<int>(fd));
    ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
  }
#endif
}

Expected<std::optional<InstallerExit>> ExitWatch::peek() const {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    // WNOWAIT leaves the child waitable for the job layer. WNOHANG returns at once while the child
    // runs, leaving si_pid at the zero set above, which the next lines read as still running.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unexpected{host::os_error_text(errno)};
  if (info.si_pid == 0) return std::optional<InstallerExit>{};
  // A normal exit gives the low eight bits of the status; any other ending is reported as
  // signaled, with si_status holding the signal.
  if (info.si_code == CLD_EXITED) return std::optional<InstallerExit>{InstallerExit{false, info.si_status & 0xff}};
  return std::optional<InstallerExit>{InstallerExit{true, info.si_status}};
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Expected<std::optional<std::string>> read_some(int fd) {
  char buffer[8192];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // An empty non-blocking pipe yields absent rather than an error, while a zero-byte read yields
    // an empty string, meaning the end of the stream.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>{};
    return Unexpected{host::os_error_text(errno)};
  }
  return std::optional<std::string>{std::string(buffer, static_cast<std::size_t>(got))};
}

}  // namespace orvanti::desktop::python_runner
