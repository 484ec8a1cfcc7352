// Load driver for the proxy benchmark: a target server and clients that push bytes through a
// CONNECT tunnel (or a plain relay) on loopback. Blocking sockets, one thread per connection.
//
//   tunnel_bench serve PORT
//   tunnel_bench stream PORT connect|plain TARGET_PORT up|down BYTES
//   tunnel_bench hold PORT connect|plain TARGET_PORT COUNT   (holds COUNT echo tunnels open until
//                                                            a line arrives on standard input)
//   tunnel_bench requests PORT HOST THREADS SECONDS          (plain-HTTP proxy requests for
//                                                            http://HOST/, one per connection)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Piece size for DOWN sends and for the client's buffer; the target's UP and DOWN connections also
// use a buffer this size.
constexpr std::size_t kChunk = 65536;

[[noreturn]] void die(const std::string& what) {
  // Appends strerror(errno), so the message carries the last system error.
  std::fprintf(stderr, "tunnel_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Lifts the soft descriptor limit to the hard one so hold and the server can keep many sockets
// open; if the call fails, the old limit stays.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE; sends may be
    // partial, so the loop advances until every byte is written.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line or head byte by byte, so nothing after it is taken.
std::string read_until(int fd, const std::string& end) {
  std::string text;
  char c;
  // One byte per recv leaves whatever follows the terminator in the socket for the next reader;
  // the text stops at 65536 bytes or at EOF and then lacks the terminator.
  while (text.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    text.push_back(c);
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
      break;
    }
  }
  return text;
}

void serve_connection(int fd) {
  char first[8];
  // MSG_PEEK leaves the 8 bytes in the socket, so a plain relay's command line is still read whole
  // below.
  ssize_t peeked = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_WAITALL);
  if (peeked == 8 && std::memcmp(first, "CONNECT ", 8) == 0) {
    // A proxy that passes the CONNECT on to its server expects the server to accept it.
    read_until(fd, "\r\n\r\n");
    const char reply[] = "HTTP/1.1 200 OK\r\n\r\n";
    write_all(fd, reply, sizeof reply - 1);
  }
  // The command keeps its newline, e.g. "UP 1048576\n" or "ECHO\n".
  std::string command = read_until(fd, "\n");
  // Held tunnels only echo a ping: a small buffer keeps thousands of them cheap here.
  std::vector<char> buffer(command == "ECHO\n" ? 4096 : kChunk, 'x');
  if (command.rfind("UP ", 0) == 0) {
    std::uint64_t remaining = std::strtoull(command.c_str() + 3, nullptr, 10);
    while (remaining > 0) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      // Subtracting at most remaining keeps the counter from wrapping if more bytes arrive than
      // announced.
      remaining -= std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(n));
    }
    // OK only when every announced byte arrived before the peer closed or an error ended the
    // reads.
    write_all(fd, remaining == 0 ? "OK\n" : "NO\n", 3);
  } else if (command.rfind("DOWN ", 0) == 0) {
    std::uint64_t remaining = std::strtoull(command.c_str() + 5, nullptr, 10);
    while (remaining > 0) {
      // E.g. 100000 bytes go as 65536 then 34464; the close below then gives the client its EOF.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
      if (!write_all(fd, buffer.data(), n)) break;
      remaining -= n;
    }
  } else if (command == "ECHO\n") {
    // Echoes until the peer closes, which keeps held tunnels alive.
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !write_all(fd, buffer.data(), static_cast<std::size_t>(n))) break;
    }
  }
  ::close(fd);
}

int serve(std::uint16_t port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(listener, 4096) != 0) die("listen");
  // Printed only after listen succeeds, so a driver can wait for this line before starting
  // clients.
  std::printf("SERVING\n");
  std::fflush(stdout);
  // Tens of thousands of held tunnels mean as many threads here: small stacks keep them cheap.
  pthread_attr_t small_stack;
  ::pthread_attr_init(&small_stack);
  ::pthread_attr_setstacksize(&small_stack, 128 * 1024);
  ::pthread_attr_setdetachstate(&small_stack, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    pthread_t thread;
    // A captureless lambda converts to the function pointer pthread_create needs; the descriptor
    // travels inside the pointer argument through intptr_t.
    auto run = [](void* argument) -> void* {
      serve_connection(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
      return nullptr;
    };
    // Threads are detached and need no join; if one cannot start, its connection is closed.
    if (::pthread_create(&thread, &small_stack, run,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0) {
      ::close(fd);
    }
  }
}

// Opens a connection through the proxy (or straight to a relay) to the target; -1 on failure.
int open_tunnel(std::uint16_t port, bool use_connect, std::uint16_t target_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Returning -1 rather than exiting lets requests count a refused connection as a failure.
    return -1;
  }
  // Without CONNECT, target_port is unused and bytes go straight to the relay or proxy on port.
  if (use_connect) {
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_port) +
                          "\r\n\r\n";
    write_all(fd, request.data(), request.size());
    std::string reply = read_until(fd, "\r\n\r\n");
    // Any reply head containing " 200 " counts as accepted.
    if (reply.find(" 200 ") == std::string::npos) {
      std::fprintf(stderr, "tunnel_bench: CONNECT refused: %s\n", reply.c_str());
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int stream(std::uint16_t port, bool use_connect, std::uint16_t target_port, bool up,
           std::uint64_t bytes) {
  int fd = open_tunnel(port, use_connect, target_port);
  if (fd < 0) die("open tunnel");
  std::vector<char> buffer(kChunk, 'y');
  // The timer starts before the command is sent, so the figure covers the whole transfer through
  // the tunnel.
  auto started = std::chrono::steady_clock::now();
  std::string command = (up ? "UP " : "DOWN ") + std::to_string(bytes) + "\n";
  write_all(fd, command.data(), command.size());
  std::uint64_t moved = 0;
  if (up) {
    while (moved < bytes) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - moved, kChunk));
      if (!write_all(fd, buffer.data(), n)) die("send");
      moved += n;
    }
    // An upload's time ends only after the target confirms every byte, not when the last send
    // returns.
    if (read_until(fd, "\n") != "OK\n") die("target did not confirm");
  } else {
    // The target closes after its last byte, so EOF ends a download; any count other than the
    // requested one is an error.
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      moved += static_cast<std::uint64_t>(n);
    }
    if (moved != bytes) die("short download");
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(moved),
              seconds);
  return 0;
}

int hold(std::uint16_t port, bool use_connect, std::uint16_t target_port, int count) {
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    int fd = open_tunnel(port, use_connect, target_port);
    if (fd < 0) die("open tunnel " + std::to_string(i));
    // The command line and a 4-byte ping go in one 9-byte write; the target reads the 5-byte line
    // and echoes the rest.
    write_all(fd, "ECHO\nping", 9);
    char answer[4];
    // Each tunnel must echo ping before the next opens, so OPEN is printed only once all count
    // tunnels carry data.
    if (::recv(fd, answer, 4, MSG_WAITALL) != 4 || std::memcmp(answer, "ping", 4) != 0) {
      die("echo through tunnel " + std::to_string(i));
    }
    open.push_back(fd);
  }
  std::printf("OPEN %d\n", count);
  std::fflush(stdout);
  std::string line;
  // Blocks until a line or end of input arrives on standard input; all tunnels are then closed.
  std::getline(std::cin, line);
  for (int fd : open) ::close(fd);
  return 0;
}

int requests(std::uint16_t port, const std::string& host, int threads, double seconds) {
  const std::string request = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: tunnel_bench\r\nConnection: close\r\n\r\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Each worker touches only its own counters, which are summed after the joins.
  std::vector<std::uint64_t> done(static_cast<std::size_t>(threads)), failed(done.size());
  std::vector<std::thread> workers;
  auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      char buffer[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        // A plain connection to the proxy carrying an absolute-form GET; target port 0 is unused.
        int fd = open_tunnel(port, false, 0);
        if (fd < 0) {
          ++failed[static_cast<std::size_t>(t)];
          continue;
        }
        std::string answer;
        if (write_all(fd, request.data(), request.size())) {
          for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
          }
        }
        ::close(fd);
        // Success means the response starts with an HTTP/1.1 200 status line; anything else, an
        // empty answer included, is a failure.
        bool ok = answer.rfind("HTTP/1.1 200", 0) == 0;
        ++(ok ? done : failed)[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Elapsed runs to the last join, so it can exceed seconds by the requests still in flight at the
  // deadline.
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t total = 0, failures = 0;
  for (std::size_t i = 0; i < done.size(); ++i) total += done[i], failures += failed[i];
  std::printf("{\"requests\": %llu, \"failures\": %llu, \"seconds\": %.6f}\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(failures),
              elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  // args.at throws out_of_range and stoi throws on non-numbers; both are caught below and exit
  // with status 2.
  auto port_at = [&](std::size_t i) { return static_cast<std::uint16_t>(std::stoi(args.at(i))); };
  try {
    if (args.size() == 2 && args[0] == "serve") return serve(port_at(1));
    if (args.size() == 6 && args[0] == "stream") {
      // Any mode other than "connect" means plain, and any direction other than "up" means down.
      return stream(port_at(1), args[2] == "connect", port_at(3), args[4] == "up",
                    std::stoull(args[5]));
    }
    if (args.size() == 5 && args[0] == "requests") {
      return requests(port_at(1), args[2], std::stoi(args[3]), std::stod(args[4]));
    }
    if (args.size() == 5 && args[0] == "hold") {
      return hold(port_at(1), args[2] == "connect", port_at(3), std::stoi(args[4]));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tunnel_bench: %s\n", error.what());
    return 2;
  }
  // An unknown verb or a wrong argument count ends here with status 2.
  std::fprintf(stderr, "usage: see the comment at the top of tunnel_bench.cc\n");
  return 2;
}
