/*
 * Resolves a host and port to TCP socket addresses, formats such an address as text, and tests
 * whether a TCP connection to one address can be made within a time limit. resolve_socket_addrs
 * strips URL brackets, answers names under "invalid." itself, and otherwise asks getaddrinfo for
 * stream sockets of either family, keeping only the IPv4 and IPv6 results. connect_with_timeout
 * starts a non-blocking connect, waits with wait_writable, then reads the socket's pending error.
 * SocketCloser closes the descriptor on every return path, so the probe never leaves a socket
 * open.
 */
#include "toolkit/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tk::net {

namespace {

// A URL host names an IPv6 literal in brackets; the resolver wants it bare.
std::string bare_host(const std::string& host) {
  // The size check keeps a lone "[" from counting as both ends; "[::1]" becomes "::1", and "[]"
  // becomes empty, which the caller refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Names under "invalid." never resolve (RFC 6761): answered here, without
// asking the system's resolver or the network.
bool in_invalid_domain(std::string name) {
  // A trailing root dot is dropped first, so "Host.INVALID." is folded to "host.invalid" and
  // matches.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view tld = "invalid";
  if (name == tld) return true;
  // The dot before the suffix is required: "host.invalid" matches, "notinvalid" does not.
  return name.size() > tld.size() && name.ends_with(tld) && name[name.size() - tld.size() - 1] == '.';
}

class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  // A negative descriptor means there is nothing to close.
  int fd_;
};

// Waits for the non-blocking connect to finish, restarting after signals
// with what is left of the limit.
bool wait_writable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    // The wait is clamped at zero because a negative poll timeout would mean waiting forever; once
    // the deadline has passed, poll only checks and returns.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    // After EINTR the loop recomputes what is left of the deadline rather than restarting the full
    // timeout.
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  // The length is checked before the cast so that a short address is never read as a full
  // sockaddr_in.
  if (family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::string out = "[" + std::string(text);
    // A link-local address keeps its interface, for example "[fe80::1%2]:443".
    if (a->sin6_scope_id != 0) out += "%" + std::to_string(a->sin6_scope_id);
    return out + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

std::vector<SocketAddress> resolve_socket_addrs(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> out;
  const std::string name = bare_host(host);
  // An empty name or one under "invalid." yields an empty list without calling the resolver.
  if (name.empty() || in_invalid_domain(name)) return out;

  // No AI_ADDRCONFIG: it discounts loopback, so a machine with only loopback
  // would not resolve "localhost".
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // On failure the list was not allocated, so returning here frees nothing.
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) return out;

  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Entries that would overflow sockaddr_storage are skipped rather than truncated.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

bool connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  if (address.family != AF_INET && address.family != AF_INET6) return false;
  if (address.length == 0 || address.length > static_cast<socklen_t>(sizeof(sockaddr_storage))) return false;

  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SocketCloser closer(fd);

  // The connect can finish at once, as it may on loopback.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_writable(fd, timeout)) return false;

  int error = 0;
  socklen_t len = sizeof error;
  // Writability is reported on failure too, so SO_ERROR decides whether the connection succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

}  // namespace tk::net
