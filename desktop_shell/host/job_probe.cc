// A stand-in application that dies abruptly while it holds a job: starts `/bin/sh` with a
// grandchild in a kill-on-close job, prints "child-pid grandchild-pid", then kills itself.
#include <signal.h>

#include <cstdio>
#include <string>

#include "desktop_shell/host/job_child.h"

using namespace orvanti::desktop::host;

int main() {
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
  ::raise(SIGKILL);
  return 3;
}
