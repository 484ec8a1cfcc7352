// CONNECT tunnels once the 200 line is out: two sockets and the bytes between them. Runs on the
// thread of the sockets' io_context only (the proxy's main thread).
#pragma once

#include <string_view>

#include <asio/ip/tcp.hpp>

namespace orvanti::egress {

// Moves bytes both ways between two connected, non-blocking sockets until both directions have
// ended, then closes them. An end of stream is passed on as a half-close so that the other
// direction keeps flowing; a failure on either side closes both. Returns at once: the tunnel
// owns the sockets from now on and keeps itself alive through its pending waits. `early_bytes`,
// which the client sent right behind its CONNECT head, go to the target first.
void start_tunnel(asio::ip::tcp::socket client, asio::ip::tcp::socket target,
                  std::string_view early_bytes);

}  // namespace orvanti::egress
