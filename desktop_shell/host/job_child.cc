// Process-group jobs. Every fork happens on one spawner thread that lives as long as the process:
// the parent-death signal is tied to the thread that forked, not to the process, so a child forked
// from a short-lived thread would be killed when that thread ends.
#include "desktop_shell/host/job_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvanti::desktop::host {
namespace {

constexpr std::uint32_t kKilledExitCode = 1;
constexpr std::uint32_t kSignalExitBase = 128;
constexpr int kChildSetupFailure = 127;

// Runs tasks one at a time on a thread that is never joined. Its state is leaked on purpose so
// that a spawn racing with static destruction at exit never touches a destroyed mutex.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Blocks until `task` has run on the spawner thread.
  void run(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
};

// Everything the forked child needs, built before the fork: after it only async-signal-safe
// calls are allowed, so nothing may allocate.
struct Prepared {
  std::string path;
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string working_dir;
  bool has_working_dir = false;
};

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Expected<Prepared> prepare(const ChildCommand& command) {
  Prepared out;
  if (has_nul(command.program)) return Unexpected{"program path contains a NUL byte"};
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return Unexpected{"argument contains a NUL byte"};
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return Unexpected{"invalid environment variable name or value: " + name};
    }
  }

  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& change : command.env) {
      if (text.size() > change.first.size() && text.substr(0, change.first.size()) == change.first &&
          text[change.first.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.env_storage.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) out.env_storage.push_back(name + "=" + value);

  if (command.program.find('/') != std::string::npos) {
    out.path = command.program;
  } else {
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : out.env_storage) {
      if (entry.rfind("PATH=", 0) == 0) search = entry.substr(5);
    }
    std::size_t start = 0;
    while (out.path.empty() && start <= search.size()) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string dir = search.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + command.program;
      if (!command.program.empty() && is_executable_file(candidate)) out.path = std::move(candidate);
      start = end + 1;
    }
    if (out.path.empty()) return Unexpected{os_error_text(ENOENT)};
  }

  out.arg_storage.push_back(command.program);
  out.arg_storage.insert(out.arg_storage.end(), command.args.begin(), command.args.end());
  for (auto& arg : out.arg_storage) out.argv.push_back(arg.data());
  out.argv.push_back(nullptr);
  for (auto& entry : out.env_storage) out.envp.push_back(entry.data());
  out.envp.push_back(nullptr);
  if (command.working_dir) {
    out.working_dir = command.working_dir->string();
    out.has_working_dir = true;
    if (has_nul(out.working_dir)) return Unexpected{"working directory contains a NUL byte"};
  }
  return out;
}

// The two ends of one standard stream: what the child gets and what the parent keeps.
struct StreamEnds {
  UniqueFd child;
  UniqueFd parent;
};

Expected<StreamEnds> open_stream(Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Stdio::kNull) {
    ends.child.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!ends.child) return Unexpected{os_error_text(errno)};
  } else if (mode == Stdio::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected{os_error_text(errno)};
    ends.child.reset(child_reads ? fds[0] : fds[1]);
    ends.parent.reset(child_reads ? fds[1] : fds[0]);
  }
  return ends;
}

// Moves `fd` to a number of at least 3 (close-on-exec), so that installing the standard streams
// cannot overwrite it. Async-signal-safe.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Whole transfers on a blocking socket; a closed peer is an error, never SIGPIPE.
// Async-signal-safe.
bool write_all_raw(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::send(fd, at, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool read_all_raw(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  ssize_t written;
  do {
    written = ::write(report_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::_exit(kChildSetupFailure);
}

// The forked child, up to exec. Async-signal-safe calls only.
[[noreturn]] void run_child(const Prepared& prepared, const int (&streams)[3], int report_fd, int guard_line,
                            pid_t parent) {
  // The group comes first, so the program never runs an instruction outside its job.
  if (::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
  if (guard_line >= 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(kChildSetupFailure);
    // The guard learns the group before the program runs, so nothing the program starts can
    // outlive an application that dies from now on.
    const pid_t self = ::getpid();
    if (!write_all_raw(guard_line, &self, sizeof self)) report_and_exit(report_fd, errno);
  }
  const int report = lift_fd(report_fd);
  if (report < 0) report_and_exit(report_fd, errno);
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = lift_fd(streams[i]);
    if (streams[i] >= 0 && lifted[i] < 0) report_and_exit(report, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) report_and_exit(report, errno);
  }
  if (prepared.has_working_dir && ::chdir(prepared.working_dir.c_str()) != 0) report_and_exit(report, errno);

  // An ignored disposition survives exec; the application ignores SIGPIPE, its children must not.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  ::execve(prepared.path.c_str(), prepared.argv.data(), prepared.envp.data());
  report_and_exit(report, errno);
}

// The guard, forked before the child: it leaves the application's session and process group at
// once, so that a signal to the application's group (what `timeout`, IDEs and supervisors send)
// cannot end it together with the application. It then reads the job's group from its life line
// (the child writes it before exec) and waits: end-of-file without a disarming byte means the
// application is gone, and the group dies with it. Async-signal-safe calls only.
[[noreturn]] void run_guard(int line_fd) {
  if (::setsid() < 0) ::_exit(kChildSetupFailure);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  // Hold nothing of the application's: its pipes, sockets and the life line's other end.
  if (line_fd != 3 && ::dup2(line_fd, 3) < 0) ::_exit(kChildSetupFailure);
  if (::close_range(0, 2, 0) != 0 || ::close_range(4, ~0U, 0) != 0) {
    for (int fd = 0; fd < 65536; ++fd) {
      if (fd != 3) ::close(fd);
    }
  }
  // Out of the group: the application may now start the child.
  const char ready = 1;
  if (!write_all_raw(3, &ready, 1)) ::_exit(kChildSetupFailure);
  pid_t group = 0;
  // End-of-file before the group arrives: the application is gone and no child ever ran.
  if (!read_all_raw(3, &group, sizeof group) || group <= 1) ::_exit(0);
  char byte;
  ssize_t got;
  do {
    got = ::read(3, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 0) ::kill(-group, SIGKILL);
  ::_exit(0);
}

pid_t reap(pid_t pid, int options) {
  pid_t got;
  do {
    got = ::waitpid(pid, nullptr, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// What a successful spawn hands back to the job record.
struct Spawned {
  UniqueFd stdin_end;
  UniqueFd stdout_end;
  UniqueFd stderr_end;
  pid_t pid = -1;
  pid_t guard_pid = -1;
  UniqueFd guard_line;
};

// Runs on the spawner thread.
Expected<Spawned> spawn_now(const Prepared& prepared, const ChildCommand& command, bool kill_on_close) {
  auto in = open_stream(command.stdin_mode, true);
  if (!in) return Unexpected{in.error()};
  auto out = open_stream(command.stdout_mode, false);
  if (!out) return Unexpected{out.error()};
  auto err = open_stream(command.stderr_mode, false);
  if (!err) return Unexpected{err.error()};

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return Unexpected{os_error_text(errno)};
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);

  // With kill-on-close the guard comes first and is out of the application's group before the
  // child exists, so no moment leaves the child's tree without a guard outside that group.
  UniqueFd guard_line;
  pid_t guard = -1;
  auto drop_guard = [&] {
    if (guard <= 0) return;
    ::kill(guard, SIGKILL);
    reap(guard, 0);
  };
  if (kill_on_close) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Unexpected{os_error_text(errno)};
    guard_line.reset(pair[0]);
    UniqueFd guard_end(pair[1]);
    guard = ::fork();
    if (guard < 0) return Unexpected{os_error_text(errno)};
    if (guard == 0) run_guard(guard_end.get());
    guard_end.reset();
    char ready = 0;
    if (!read_all_raw(guard_line.get(), &ready, 1)) {
      drop_guard();
      return Unexpected{"the job's guard process did not start"};
    }
  }

  const int streams[3] = {in->child.get(), out->child.get(), err->child.get()};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int fork_error = errno;
    drop_guard();
    return Unexpected{os_error_text(fork_error)};
  }
  if (pid == 0) run_child(prepared, streams, report_write.get(), guard_line ? guard_line.get() : -1, parent);

  report_write.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();

  // End-of-file on the report pipe means exec succeeded (the pipe was close-on-exec).
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    reap(pid, 0);
    drop_guard();
    if (got == static_cast<ssize_t>(sizeof child_error)) return Unexpected{os_error_text(child_error)};
    return Unexpected{"the child failed before running its program"};
  }

  Spawned spawned;
  spawned.stdin_end = std::move(in->parent);
  spawned.stdout_end = std::move(out->parent);
  spawned.stderr_end = std::move(err->parent);
  spawned.pid = pid;
  spawned.guard_pid = guard;
  spawned.guard_line = std::move(guard_line);
  return spawned;
}

}  // namespace

Expected<JobChild> spawn_in_job(const ChildCommand& command, bool kill_on_close) {
  auto prepared = prepare(command);
  if (!prepared) return Unexpected{prepared.error()};
  Expected<Spawned> result = Unexpected{"spawn did not run"};
  Spawner::instance().run([&] { result = spawn_now(*prepared, command, kill_on_close); });
  if (!result) return Unexpected{result.error()};
  JobChild child;
  child.stdin_ = std::move(result->stdin_end);
  child.stdout_ = std::move(result->stdout_end);
  child.stderr_ = std::move(result->stderr_end);
  child.pid_ = result->pid;
  child.kill_on_close_ = kill_on_close;
  child.guard_pid_ = result->guard_pid;
  child.guard_pipe_ = std::move(result->guard_line);
  return child;
}

JobChild::JobChild(JobChild&& other) noexcept
    : stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      kill_on_close_(other.kill_on_close_),
      kill_sent_(other.kill_sent_),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_pipe_(std::move(other.guard_pipe_)),
      exit_status_(other.exit_status_) {}

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    close_child_handles(*this);
    close_job_handles(*this);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    kill_on_close_ = other.kill_on_close_;
    kill_sent_ = other.kill_sent_;
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    guard_pipe_ = std::move(other.guard_pipe_);
    exit_status_ = other.exit_status_;
  }
  return *this;
}

JobChild::~JobChild() {
  close_child_handles(*this);
  close_job_handles(*this);
}

Expected<std::monostate> kill_job(JobChild& child) {
  if (child.pid_ < 0 || child.reaped_) return Unexpected{os_error_text(ESRCH)};
  // The child is never reaped before the job closes, so the group id cannot have been reused.
  if (::kill(-child.pid_, SIGKILL) != 0) return Unexpected{os_error_text(errno)};
  child.kill_sent_ = true;
  return std::monostate{};
}

namespace {

// Reads the child's end without reaping it (WNOWAIT), so its id stays reserved for the job.
Expected<std::optional<std::uint32_t>> observe_exit(pid_t pid, bool block, bool kill_sent) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unexpected{os_error_text(errno)};
  if (info.si_pid == 0) return std::optional<std::uint32_t>{};
  if (info.si_code == CLD_EXITED) return std::optional<std::uint32_t>{static_cast<std::uint32_t>(info.si_status & 0xff)};
  if (info.si_status == SIGKILL && kill_sent) return std::optional<std::uint32_t>{kKilledExitCode};
  return std::optional<std::uint32_t>{kSignalExitBase + static_cast<std::uint32_t>(info.si_status)};
}

}  // namespace

Expected<std::uint32_t> wait_job(JobChild& child) {
  if (child.exit_status_) return *child.exit_status_;
  child.stdin_.reset();
  if (child.pid_ < 0 || child.reaped_) return Unexpected{os_error_text(ECHILD)};
  auto seen = observe_exit(child.pid_, true, child.kill_sent_);
  if (!seen) return Unexpected{seen.error()};
  if (!seen->has_value()) return Unexpected{"the child was reported running after a blocking wait"};
  child.exit_status_ = **seen;
  return *child.exit_status_;
}

Expected<std::optional<std::uint32_t>> try_wait_job(JobChild& child) {
  if (child.exit_status_) return child.exit_status_;
  if (child.pid_ < 0 || child.reaped_) return Unexpected{os_error_text(ECHILD)};
  auto seen = observe_exit(child.pid_, false, child.kill_sent_);
  if (!seen) return seen;
  if (seen->has_value()) child.exit_status_ = **seen;
  return seen;
}

void close_child_handles(JobChild& child) {
  child.stdin_.reset();
  child.stdout_.reset();
  child.stderr_.reset();
}

void close_job_handles(JobChild& child) {
  if (child.pid_ < 0 || child.reaped_) return;
  if (child.kill_on_close_) ::kill(-child.pid_, SIGKILL);
  if (child.guard_pid_ > 0) {
    // Disarm before the child is reaped: once it is, the group id may be reused.
    const char byte = 0;
    ssize_t sent;
    do {
      sent = ::send(child.guard_pipe_.get(), &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    child.guard_pipe_.reset();
    reap(child.guard_pid_, 0);
    child.guard_pid_ = -1;
  }
  child.reaped_ = true;
  if (child.kill_on_close_) {
    reap(child.pid_, 0);  // SIGKILL was sent: the end is imminent
    return;
  }
  if (reap(child.pid_, WNOHANG) != 0) return;
  // Still running and not ours to kill: reap it when it ends so it never lingers as a zombie.
  const pid_t pid = child.pid_;
  try {
    std::thread([pid] { reap(pid, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the application ends; nothing else breaks.
  }
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace orvanti::desktop::host
