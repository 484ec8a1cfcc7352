// Process entry of orvanti-egress-proxy: builds the single-threaded runtime on the main thread and
// runs the proxy on it until it must stop.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "egress_proxy/proxy.h"

namespace {

// Every open tunnel costs two descriptors; take all that the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe report an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 1;
  }
  // Name lookups block; they run here, away from the runtime's thread. Several at once, so that a
  // slow name server delays only the connections that wait for it.
  asio::thread_pool blocking_pool(16);
  std::vector<std::string> args(argv + 1, argv + argc);
  orvanti::egress::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  int status = 1;
  asio::co_spawn(*runtime, orvanti::egress::run_proxy(std::move(args), env, blocking_pool),
                 [&](std::exception_ptr failure, int result) {
                   status = failure ? 1 : result;
                   runtime->stop();
                 });
  runtime->run();
  std::fflush(stdout);
  // Lookups still blocked in the pool must not hold the exit up.
  std::_Exit(status);
}
