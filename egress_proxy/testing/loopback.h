// Sockets on 127.0.0.1 for the proxy's in-process tests. Errors show as a port of 0 or false,
// which the tests' own checks then report.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace orvanti::egress::testing {

// Binds `fd` to a free port of 127.0.0.1, listening with `backlog` unless it is 0; the port.
inline std::uint16_t bind_loopback(int fd, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 0;
  if (backlog > 0 && ::listen(fd, backlog) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Connects `fd` to 127.0.0.1:`port`.
inline bool connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace orvanti::egress::testing
