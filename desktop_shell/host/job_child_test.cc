/*
 * Exercises spawn_in_job and the JobChild functions against real /bin/sh children, reading their
 * piped output and walking /proc to check process groups, leftover children and zombies, inherited
 * pipes and the ignored-signal mask. Most tests have a shell print a background grandchild's pid
 * first, then use it to check that the whole tree ends, or survives, as the job's mode says. Exit
 * codes are checked both by polling and by blocking waits, including the cached code returned
 * after the first. The last two tests use external programs given by JOB_PROBE_PATH and
 * NODE_PROGRAM_PATH.
 */
#include "desktop_shell/host/job_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::host {
namespace {

using namespace std::chrono_literals;
using desktop::testing::process_ended;

bool wait_until_ended(pid_t pid) { return desktop::testing::wait_until([pid] { return process_ended(pid); }, 10s); }

// Our own children: all of them, or only those that ended and were never reaped.
int our_children(bool zombies_only) {
  // Counts by each process's parent pid, so guards and job children still unreaped both count, and
  // processes started by the test runner do not.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // Entries that are not processes, or processes that vanished meanwhile, have no readable stat
    // line and are skipped.
    if (!stat || !std::getline(stat, text)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is used; for "1234 (sh) S 1200 ..." the rest starts at "S 1200", giving state 'S' and parent
    // 1200.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && (!zombies_only || state == 'Z')) ++count;
  }
  return count;
}

// Reads one byte at a time so nothing after the newline is taken from the pipe; stops early on
// end-of-file or error.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns only once every holder of the pipe's write end has closed it, grandchildren included.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

// Standard input is /dev/null so the shell never reads the runner's input; standard error stays
// inherited.
ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  return command;
}

// A shell whose first output line is the pid of a background grandchild that sleeps.
constexpr const char* kWithGrandchild = "sleep 300 & echo $!; wait";

TEST(JobChild, KillThenWaitGivesOneAndLeavesNoProcessOfTheTree) {
  auto child = spawn_in_job(shell(kWithGrandchild), true);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  // The shell's first line is `echo $!`, the sleeping grandchild's pid.
  const pid_t grandchild = std::stoi(read_line(out.get()));

  auto running = try_wait_job(*child);
  ASSERT_TRUE(running) << running.error();
  // The shell is blocked in `wait`, so the poll must report it as still running.
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(kill_job(*child));
  auto code = wait_job(*child);
  ASSERT_TRUE(code) << code.error();
  // Because kill_job set kill_sent_, death by SIGKILL reads as 1 rather than 128 + 9 = 137.
  EXPECT_EQ(*code, 1u);
  EXPECT_TRUE(wait_until_ended(grandchild));

  // The status is cached: a second wait and a poll give the same code.
  EXPECT_EQ(*wait_job(*child), 1u);
  auto polled = try_wait_job(*child);
  ASSERT_TRUE(polled && polled->has_value());
  EXPECT_EQ(**polled, 1u);
}

TEST(JobChild, ExitCodes) {
  struct Case {
    const char* name;
    const char* script;
    std::uint32_t code;
  } cases[] = {
      {"success", "exit 0", 0},
      {"plain failure", "exit 3", 3},
      {"high code", "exit 255", 255},
      {"own signal reads as 128 plus the signal", "kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    auto child = spawn_in_job(shell(c.script), true);
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    // Polling reaches the same code as waiting.
    std::optional<std::uint32_t> polled;
    // Up to 1000 polls 10 ms apart, about ten seconds, before giving up.
    for (int i = 0; i < 1000 && !polled; ++i) {
      auto poll = try_wait_job(*child);
      ASSERT_TRUE(poll) << c.name << ": " << poll.error();
      polled = *poll;
      if (!polled) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(polled) << c.name;
    EXPECT_EQ(*polled, c.code) << c.name;
    // The poll already cached the code, so this wait returns it without blocking; for "kill -TERM
    // $$" both give 128 + 15 = 143.
    EXPECT_EQ(*wait_job(*child), c.code) << c.name;
  }
}

TEST(JobChild, KillAfterTheChildEndedKeepsItsOwnCode) {
  auto child = spawn_in_job(shell("exit 4"), true);
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  // End-of-file on standard output means the shell has closed it on its way out.
  read_all(out.get());  // end of output: the shell is exiting
  while (!*try_wait_job(*child)) std::this_thread::sleep_for(5ms);
  // The child is still unreaped after its exit was observed, so the kill on its group is expected
  // to succeed.
  EXPECT_TRUE(kill_job(*child));
  // The exit code 4 was cached by the poll loop before the kill, so the kill cannot change it.
  EXPECT_EQ(*wait_job(*child), 4u);
}

TEST(JobChild, DroppingTheJobWithKillOnCloseEndsChildAndGrandchild) {
  const int children_before = our_children(false);
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    auto child = spawn_in_job(shell(kWithGrandchild), true);
    ASSERT_TRUE(child) << child.error();
    UniqueFd out = child->take_stdout();
    grandchild = std::stoi(read_line(out.get()));
    pid = child->pid();
  }
  EXPECT_TRUE(wait_until_ended(grandchild));
  // The child was reaped when the job closed, and nothing of the job (its guard included) is
  // left among our children.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // Counting all children, not just zombies, also checks that the guard was reaped when the job
  // closed.
  EXPECT_LE(our_children(false), children_before);
}

TEST(JobChild, DroppingTheJobWithoutKillOnCloseLeavesTheProcessesRunning) {
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    auto child = spawn_in_job(shell(kWithGrandchild), false);
    ASSERT_TRUE(child) << child.error();
    UniqueFd out = child->take_stdout();
    grandchild = std::stoi(read_line(out.get()));
    pid = child->pid();
  }
  // Gives the destructor's effects time to show before checking that both processes still run.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_ended(pid));
  EXPECT_FALSE(process_ended(grandchild));
  ::kill(-pid, SIGKILL);
  // The test ends the group itself; close_job_handles left a background thread to reap the child.
  EXPECT_TRUE(wait_until_ended(pid));
  EXPECT_TRUE(wait_until_ended(grandchild));
}

TEST(JobChild, TheChildLeadsItsOwnProcessGroup) {
  auto child = spawn_in_job(shell("sleep 300"), true);
  ASSERT_TRUE(child);
  // The child called setpgid(0, 0) before exec, so its group id is its own pid and differs from
  // the test's group.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  EXPECT_EQ(child->process_group(), child->pid());
}

TEST(JobChild, ExecFailuresAreSpawnErrorsWithTheOsText) {
  // A per-process directory keeps concurrent runs of this test from colliding.
  const auto dir = std::filesystem::temp_directory_path() / ("job_child_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto not_executable = dir / "plain.txt";
  // The file has a slash in its path, so it is taken directly and exec fails with EACCES because
  // of mode 0644.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    const char* name;
    ChildCommand command;
    const char* text;
  } cases[] = {
      {"missing program", {"/nonexistent/program", {}, {}, {}}, "No such file or directory (os error 2)"},
      {"not executable", {not_executable.string(), {}, {}, {}}, "Permission denied (os error 13)"},
      {"missing working directory", {"/bin/sh", {"-c", "true"}, dir / "missing", {}},
       "No such file or directory (os error 2)"},
      {"name not on PATH", {"no-such-program-for-job-tests", {}, {}, {}}, "No such file or directory (os error 2)"},
  };
  // Failed spawns must reap both the child and its guard, so the zombie count may not grow.
  const int zombies_before = our_children(true);
  for (const Case& c : cases) {
    auto child = spawn_in_job(c.command, true);
    // "name not on PATH" fails in the PATH search before any fork; the other three fail in the
    // child and come back through the report pipe.
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), c.text) << c.name;
  }
  // A failed exec leaves no zombie behind.
  EXPECT_LE(our_children(true), zombies_before);
  std::filesystem::remove_all(dir);
}

TEST(JobChild, StreamsEnvironmentAndWorkingDirectoryReachTheChild) {
  ::setenv("JOB_CHILD_TEST_REPLACED", "old", 1);
  ::setenv("JOB_CHILD_TEST_INHERITED", "kept", 1);
  ChildCommand command = shell("echo \"$JOB_CHILD_TEST_REPLACED $JOB_CHILD_TEST_INHERITED\"; pwd; cat");
  // Replaces the inherited value while JOB_CHILD_TEST_INHERITED passes through unchanged.
  command.env = {{"JOB_CHILD_TEST_REPLACED", "new"}};
  command.working_dir = "/";
  command.stdin_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child) << child.error();
  UniqueFd in = child->take_stdin();
  ASSERT_EQ(::write(in.get(), "piped\n", 6), 6);
  // Closing the write end gives `cat` end-of-file, so the script can finish.
  in.reset();
  UniqueFd out = child->take_stdout();
  // The three lines come from the echo, `pwd` in the working directory "/", and `cat` copying the
  // piped input.
  EXPECT_EQ(read_all(out.get()), "new kept\n/\npiped\n");
  EXPECT_EQ(*wait_job(*child), 0u);
}

TEST(JobChild, WaitClosesTheChildsInputSoItCanFinish) {
  ChildCommand command = shell("cat >/dev/null; exit 5");
  command.stdin_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child);
  // Without wait_job closing standard input, `cat` would never see end-of-file and the wait would
  // block forever.
  EXPECT_EQ(*wait_job(*child), 5u);
}

// "pipe:[inode]" for every pipe the given fd list names.
std::set<std::string> pipe_names(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pipe:", 0) == 0) out.insert(line);
  }
  return out;
}

// Builds the same "pipe:[inode]" text that readlink shows for a pipe descriptor, from the
// descriptor's inode.
std::string pipe_name(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

TEST(JobChild, ALaterChildHoldsNoPipeOfAnEarlierOne) {
  ChildCommand first = shell("cat");
  first.stdin_mode = Stdio::kPipe;
  first.stderr_mode = Stdio::kPipe;
  auto held = spawn_in_job(first, true);
  ASSERT_TRUE(held);
  UniqueFd in = held->take_stdin();
  UniqueFd out = held->take_stdout();
  UniqueFd err = held->take_stderr();

  // The lister runs after the first child's parent-side pipe ends exist, so any of them leaking
  // into it would show in its /proc fd listing.
  auto lister = spawn_in_job(shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done"), true);
  ASSERT_TRUE(lister);
  UniqueFd listing_fd = lister->take_stdout();
  const std::string listing = read_all(listing_fd.get());
  const std::set<std::string> seen = pipe_names(listing);
  // The listing works: it shows the lister's own output pipe (pipes the test runner itself
  // passed down may show too).
  EXPECT_EQ(seen.count(pipe_name(listing_fd.get())), 1u) << listing;
  // The parent ends are close-on-exec, so none of the first child's three pipes may appear in the
  // later child.
  for (int fd : {in.get(), out.get(), err.get()}) EXPECT_EQ(seen.count(pipe_name(fd)), 0u) << pipe_name(fd);
}

TEST(JobChild, TheApplicationIgnoresSigpipeButItsChildrenDoNot) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end is closed, so the write fails with EPIPE once SIGPIPE is ignored.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);  // without the ignore, SIGPIPE would end this test
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  auto child = spawn_in_job(shell("grep SigIgn /proc/self/status"), true);
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  const std::string line = read_all(out.get());
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // SigIgn is a hexadecimal mask with bit n - 1 for signal n; for SIGPIPE, 13, that is bit 12.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

// The parent-death signal belongs to the thread that forked; spawning must not tie the child's
// life to the caller's thread.
TEST(JobChild, AChildSpawnedFromAShortLivedThreadOutlivesThatThread) {
  std::optional<Expected<JobChild>> spawned;
  // The calling thread ends before the checks, which would kill the child if the parent-death
  // signal were tied to it.
  std::thread([&] { spawned.emplace(spawn_in_job(shell("sleep 300"), true)); }).join();
  ASSERT_TRUE(spawned && *spawned);
  JobChild& child = **spawned;
  // Leaves time for a thread-bound parent-death signal to arrive before polling.
  std::this_thread::sleep_for(300ms);
  auto state = try_wait_job(child);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value()) << "ended with code " << **state;
}

// The application dies by SIGKILL, alone or with its whole process group (as `timeout -s KILL`,
// IDEs and supervisors kill it): the job's child and grandchild die either way.
TEST(JobChild, TheWholeJobDiesWhenTheApplicationDiesAbnormally) {
  for (const bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group ? "the application's group is killed" : "the application kills itself");
    ChildCommand probe;
    probe.program = JOB_PROBE_PATH;
    if (whole_group) probe.args = {"wait"};
    probe.stdin_mode = Stdio::kNull;
    probe.stdout_mode = Stdio::kPipe;
    // The probe leads a group of its own, as an application started from a shell does.
    auto app = spawn_in_job(probe, false);
    ASSERT_TRUE(app) << app.error();
    UniqueFd out = app->take_stdout();
    // The probe's first output line holds two pids, its child's and its grandchild's.
    std::istringstream pids(read_line(out.get()));
    pid_t child = 0;
    pid_t grandchild = 0;
    pids >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    if (whole_group) {
      // Kills the probe's whole group as a supervisor would; the guard left that group through
      // setsid and survives to kill the job.
      ASSERT_TRUE(kill_job(*app));
    }
    // kill_job marks the SIGKILL as 1; otherwise the probe dies by SIGKILL without kill_job and
    // reads as 128 + 9 = 137.
    EXPECT_EQ(*wait_job(*app), whole_group ? 1u : 128u + SIGKILL);
    EXPECT_TRUE(wait_until_ended(child));
    EXPECT_TRUE(wait_until_ended(grandchild));
    if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);  // leave nothing behind on failure
  }
}

TEST(JobChild, NodeChildAndItsChildEndWithTheJob) {
  const std::string node = NODE_PROGRAM_PATH;
  // An empty NODE_PROGRAM_PATH means node was not found, and the test is skipped.
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  ChildCommand command;
  command.program = node;
  // The script prints the sleep's pid, then keeps node alive with an interval timer so only the
  // kill ends it.
  command.args = {"-e",
                  "const c = require('child_process').spawn('sleep', ['300'], {stdio: 'ignore'});"
                  "console.log(c.pid); setInterval(() => {}, 1000);"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  const pid_t grandchild = std::stoi(read_line(out.get()));
  ASSERT_TRUE(kill_job(*child));
  // Reads as 1 because the SIGKILL came from kill_job.
  EXPECT_EQ(*wait_job(*child), 1u);
  EXPECT_TRUE(wait_until_ended(grandchild));
}

}  // namespace
}  // namespace orvanti::desktop::host
