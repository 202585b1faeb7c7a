/*
 * Tests connecting with a time limit and resolving host names into socket addresses, using
 * loopback endpoints from the tcp_loopback helpers. The connection tests use three kinds of
 * endpoint: an accepting listener, a refused port and an endpoint that never answers. They check
 * both the result and how long the call took. A count of this process's open descriptors, taken
 * before and after many calls, shows whether sockets are left open. Resolution tests compare the
 * printed form of the returned addresses with expected strings.
 */
#include "toolkit/net.hpp"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tcp_loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tk::net::connect_with_timeout;
using tk::net::resolve_socket_addrs;

// Keeps the addresses' order and turns them into text, so whole lists compare with EXPECT_EQ and
// print readably when a case fails.
std::vector<std::string> texts(const std::vector<tk::net::SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses)
    out.push_back(a.to_string());
  return out;
}

// Each entry under /proc/self/fd is one descriptor this process holds. The iterator's own
// descriptor is counted alike in every call, so two counts stay comparable.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(ConnectWithTimeout, connects_to_a_listening_port_on_either_loopback) {
  // IPv4 loopback must exist; IPv6 loopback may be missing, and the family is then skipped rather
  // than failed.
  for (int family : {AF_INET, AF_INET6}) {
    tcp_loopback::AcceptingListener listener(family);
    if (!listener.ok()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no ::1 here
    }
    SCOPED_TRACE(listener.address().to_string());
    EXPECT_TRUE(connect_with_timeout(listener.address(), 2000ms));
  }
}

TEST(ConnectWithTimeout, a_refused_port_fails_without_waiting_out_the_limit) {
  const auto address = tcp_loopback::refused_address();
  const auto start = Clock::now();
  EXPECT_FALSE(connect_with_timeout(address, 10s));
  // The limit is 10 s, so finishing under 5 s shows that the refusal ended the attempt, not the
  // timer.
  EXPECT_LT(Clock::now() - start, 5s) << "a refusal must not wait for the time limit";
}

TEST(ConnectWithTimeout, an_address_that_does_not_answer_fails_at_the_time_limit) {
  tcp_loopback::SilentEndpoint silent;
  ASSERT_TRUE(silent.ok());
  const auto start = Clock::now();
  EXPECT_FALSE(connect_with_timeout(silent.address(), 150ms));
  const auto took = Clock::now() - start;
  // The floor of 140 ms against a 150 ms limit leaves a little timer slack, while still catching a
  // call that gives up early.
  EXPECT_GE(took, 140ms) << "it gave up before the limit";
  EXPECT_LT(took, 5s);
}

TEST(ConnectWithTimeout, an_address_of_another_family_or_empty_fails) {
  tk::net::SocketAddress empty;
  EXPECT_FALSE(connect_with_timeout(empty, 100ms));

  tk::net::SocketAddress unix_address;
  sockaddr_un s{};
  s.sun_family = AF_UNIX;
  // A zeroed sockaddr_un with only its family set, so the address is well formed but of a family
  // the connect call must refuse.
  std::memcpy(&unix_address.storage, &s, sizeof s);
  unix_address.length = sizeof s;
  unix_address.family = AF_UNIX;
  EXPECT_FALSE(connect_with_timeout(unix_address, 100ms));
}

TEST(ConnectWithTimeout, leaves_no_socket_open_whatever_the_outcome) {
  const std::size_t before = open_descriptors();
  {
    tcp_loopback::AcceptingListener listener;
    ASSERT_TRUE(listener.ok());
    const auto refused = tcp_loopback::refused_address();
    // Twenty successes and twenty refusals: one leaked descriptor per call would change the count
    // by at least 20.
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(connect_with_timeout(listener.address(), 2000ms));
      EXPECT_FALSE(connect_with_timeout(refused, 2000ms));
    }
    // Its accept thread may still hold the connection it took last.
    listener.close();
  }
  // Compared only after the listener is closed and destroyed, so only descriptors left by the
  // connect calls can differ.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ResolveSocketAddrs, turns_names_and_literals_into_addresses_with_the_port) {
  struct Case {
    std::string host;
    std::vector<std::string> expected;
  };
  // A literal yields exactly one address carrying the port, with IPv6 printed in brackets. The
  // .invalid names, the empty text and text with spaces yield none.
  const std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1:8443"}}, {"::1", {"[::1]:8443"}},
      {"[::1]", {"[::1]:8443"}},  // as a URL writes it
      {"nonexistent.invalid", {}},       {"NonExistent.INVALID.", {}}, {"invalid", {}}, {"", {}},
      {"not a host name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(texts(resolve_socket_addrs(c.host, 8443)), c.expected);
  }
}

TEST(ResolveSocketAddrs, resolves_localhost_to_addresses_that_connect) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  // localhost may resolve to several addresses. The IPv4 one must be among them, and at least one
  // of them must connect.
  const auto addresses = resolve_socket_addrs("localhost", listener.port());
  const auto names = texts(addresses);
  ASSERT_NE(std::find(names.begin(), names.end(), "127.0.0.1:" + std::to_string(listener.port())),
            names.end())
      << ::testing::PrintToString(names);
  bool connected = false;
  // The short-circuit stops trying further addresses once one has connected.
  for (const auto& a : addresses)
    connected = connected || connect_with_timeout(a, 2000ms);
  EXPECT_TRUE(connected);
}

TEST(SocketAddress, writes_ipv4_plainly_and_ipv6_in_brackets) {
  EXPECT_EQ(tcp_loopback::loopback_address(AF_INET, 443).to_string(), "127.0.0.1:443");
  EXPECT_EQ(tcp_loopback::loopback_address(AF_INET6, 65535).to_string(), "[::1]:65535");
  // A default-constructed address has no family and prints as "?".
  EXPECT_EQ(tk::net::SocketAddress{}.to_string(), "?");
}

}  // namespace
