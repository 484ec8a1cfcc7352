// Child processes that live and die as one job: the child leads a process group of its own, and
// the group is the job. A `JobChild` is used by one thread at a time; spawning may happen from any
// thread (the fork itself always runs on one process-long spawner thread, see job_child.cc).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/host/unique_fd.h"

namespace orvanti::desktop::host {

// How one standard stream of the child is connected.
enum class Stdio { kInherit, kNull, kPipe };

// A prepared process description. A program without a slash is looked up in PATH (the PATH the
// child will see); every other program is taken as a path.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Set on top of the inherited environment, replacing inherited values of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
};

// The running child and its job. Owns the child's pipes, its process-group job and, with
// kill-on-close, the guard process that ends the group if the application dies without
// closing the job. Destroying it closes the pipes still held, then closes the job: with
// kill-on-close every process still in the group is killed, and the child is reaped either way.
class JobChild {
 public:
  JobChild(JobChild&& other) noexcept;
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  ~JobChild();

  pid_t pid() const { return pid_; }
  // The job's process group; equal to pid().
  pid_t process_group() const { return pid_; }

  // The pipe ends, present only when piped. Taking one moves its ownership to the caller.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  friend Expected<JobChild> spawn_in_job(const ChildCommand& command, bool kill_on_close);
  friend Expected<std::monostate> kill_job(JobChild& child);
  friend Expected<std::uint32_t> wait_job(JobChild& child);
  friend Expected<std::optional<std::uint32_t>> try_wait_job(JobChild& child);
  friend void close_child_handles(JobChild& child);
  friend void close_job_handles(JobChild& child);

 private:
  JobChild() = default;

  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  pid_t pid_ = -1;       // the child, kept unreaped until the job is closed so its id stays ours
  bool reaped_ = false;  // the child's id is given back to the system
  bool kill_on_close_ = false;
  bool kill_sent_ = false;  // kill_job succeeded: a death by SIGKILL reads as exit code 1
  pid_t guard_pid_ = -1;    // the guard process, present with kill-on-close
  UniqueFd guard_pipe_;     // the guard's life line: a byte disarms it, end-of-file fires it
  std::optional<std::uint32_t> exit_status_;
};

// Starts `command` as the leader of a new process group and returns it once the program has
// been executed. With `kill_on_close`, the child is also killed by the system when the
// application dies, and a guard process kills the whole group when that happens.
// Errors are the operating system's texts, for example "No such file or directory (os error 2)";
// a program that cannot be executed fails here, not later.
Expected<JobChild> spawn_in_job(const ChildCommand& command, bool kill_on_close);

// Sends SIGKILL to every process of the job. A process that had already ended keeps its status.
Expected<std::monostate> kill_job(JobChild& child);

// Closes the child's standard input if still held, then blocks until the child ends. Returns its
// exit code: the code it exited with, 1 when it died from kill_job, otherwise 128 plus the signal.
// Once known, the code is cached and returned by every later wait or poll.
Expected<std::uint32_t> wait_job(JobChild& child);

// Like wait_job without blocking: absent while the child runs.
Expected<std::optional<std::uint32_t>> try_wait_job(JobChild& child);

// Closes whichever pipe ends the record still holds.
void close_child_handles(JobChild& child);

// Closes the job: with kill-on-close kills every process still in it; then reaps the child
// (at once if it has ended, else on a background thread when it does).
void close_job_handles(JobChild& child);

// Makes writes to a closed pipe fail with EPIPE instead of ending the application. The process
// entry calls this once, before any thread starts. Children get the default action back.
void ignore_sigpipe();

// The operating system's text for an errno value, as "Text (os error N)".
std::string os_error_text(int error);

}  // namespace orvanti::desktop::host
