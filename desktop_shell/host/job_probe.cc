// A stand-in application that dies abruptly while it holds a job: starts `/bin/sh` with a
// grandchild in a kill-on-close job, prints "child-pid grandchild-pid", then kills itself, or with
// the argument "wait" waits to be killed from outside (its whole process group, say).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop_shell/host/job_child.h"

using namespace orvanti::desktop::host;

int main(int argc, char** argv) {
  const bool wait = argc > 1 && std::string(argv[1]) == "wait";
  ignore_sigpipe();
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "sleep 300 & echo $!; wait"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    return 2;
  }
  UniqueFd out = child->take_stdout();
  std::string grandchild;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') grandchild.push_back(c);
  std::printf("%d %s\n", static_cast<int>(child->pid()), grandchild.c_str());
  std::fflush(stdout);
  if (wait) {
    for (;;) ::pause();
  }
  ::raise(SIGKILL);
  return 3;
}
