#pragma once

// TCP endpoints on loopback for the network tests: a listener that accepts
// (and drops) every connection, a port that refuses, and one that stays
// silent because its accept queue is full.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "toolkit/net.hpp"

namespace tcp_loopback {

inline tk::net::SocketAddress loopback_address(int family, std::uint16_t port) {
  tk::net::SocketAddress a;
  a.family = family;
  if (family == AF_INET6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = in6addr_loopback;
    s.sin6_port = htons(port);
    std::memcpy(&a.storage, &s, sizeof s);
    a.length = sizeof s;
  } else {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(port);
    std::memcpy(&a.storage, &s, sizeof s);
    a.length = sizeof s;
  }
  return a;
}

// A bound, listening socket on an ephemeral loopback port; -1 when the family
// is not available.
inline int open_listener(int family, int backlog, std::uint16_t* port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto any = loopback_address(family, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any.storage), any.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// Accepts every connection and closes it, until closed.
class AcceptingListener {
 public:
  explicit AcceptingListener(int family = AF_INET) : family_(family) {
    fd_ = open_listener(family, 64, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;
  ~AcceptingListener() { close(); }

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  tk::net::SocketAddress address() const { return loopback_address(family_, port_); }
  int accepted() const { return accepted_.load(); }

  // Stops listening: later connections to the port are refused. Returns once
  // the accept thread has ended, so no accepted connection is open any more.
  void close() {
    if (fd_ < 0) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++accepted_;
        ::close(c);
      }
    }
  }

  int family_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens: connections are refused at once.
inline std::uint16_t refused_port(int family = AF_INET) {
  std::uint16_t port = 0;
  const int fd = open_listener(family, 1, &port);
  if (fd >= 0) ::close(fd);
  return port;
}
inline tk::net::SocketAddress refused_address(int family = AF_INET) {
  return loopback_address(family, refused_port(family));
}

// A listener that never accepts, whose queue is filled so that the system
// drops further connection requests: a connect there only times out.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = open_listener(AF_INET, 0, &port_);
    if (fd_ < 0) return;
    // Park connections until one is left pending; the queue is then full.
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const auto a = address();
      ::connect(c, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
      parked_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;
  ~SilentEndpoint() {
    for (int c : parked_)
      ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0 && full_; }
  tk::net::SocketAddress address() const { return loopback_address(AF_INET, port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> parked_;
};

}  // namespace tcp_loopback
