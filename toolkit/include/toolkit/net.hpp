#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tk::net {

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
  std::string to_string() const;  // "127.0.0.1:443", "[::1]:443"
};

// The system resolver's addresses for host and port, in its order; empty on failure.
std::vector<SocketAddress> resolve_socket_addrs(const std::string& host, std::uint16_t port);

// True when a TCP connection to the address is established within the time
// limit. The socket is closed at once either way; nothing is sent.
bool connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace tk::net
