#pragma once

// The connectivity probe: a detached thread that keeps trying a TCP connection
// to the hosted application's host and steers the start page through its two
// hooks. The probe, not the page, tests the network, so that no content
// security policy of the page can make a connected machine look offline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivane/deployment.hpp"
#include "toolkit/app.hpp"
#include "toolkit/net.hpp"

namespace lumivane::reachability {

inline constexpr std::string_view LOG_TARGET = "lumivane_desktop_lib::reachability";
inline constexpr std::string_view ENTER_HOOK_SCRIPT = "window.__lumivaneEnter && window.__lumivaneEnter()";
inline constexpr std::string_view OFFLINE_HOOK_SCRIPT =
    "window.__lumivaneOffline && window.__lumivaneOffline()";

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2500};
inline constexpr std::chrono::milliseconds PAUSE_REACHABLE{3000};
inline constexpr std::chrono::milliseconds PAUSE_UNREACHABLE{400};

using Resolver =
    std::function<std::vector<tk::net::SocketAddress>(const std::string& host, std::uint16_t port)>;
using Connector = std::function<bool(const tk::net::SocketAddress&, std::chrono::milliseconds timeout)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Blocks the calling thread for the duration.
void sleep_thread(std::chrono::milliseconds duration);

// What the probe is aimed at and how it waits. The defaults are the
// production ones; tests shorten the pauses and swap the network calls.
struct ProbeOptions {
  std::string target{deployment::APP_ORIGIN};
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds pause_reachable = PAUSE_REACHABLE;
  std::chrono::milliseconds pause_unreachable = PAUSE_UNREACHABLE;
  Resolver resolve = tk::net::resolve_socket_addrs;
  Connector connect = tk::net::connect_with_timeout;
  Sleeper sleep = sleep_thread;
};

// Owned by the probe thread, released when it ends.
struct ProbeContext {
  tk::WebViewHandle content;
  std::string host;
  std::optional<std::string> start_url;  // the start page; absent when the URL query failed
  std::uint16_t port = 0;
};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// The host and port of a target URL (the scheme's default port when it names
// none); nothing when the text does not parse or gives no usable host or port.
std::optional<ProbeTarget> probe_target(std::string_view target);

// What one cycle does, given the flag before it and the cycle's verdict.
struct CycleStep {
  bool enter_hook = false;       // evaluate the enter hook
  bool report_lost = false;      // log that the target stopped answering
  bool return_to_start = false;  // load the start page again
  bool offline_hook = false;     // evaluate the offline hook
  bool online_after = false;
  bool operator==(const CycleStep&) const = default;
};
CycleStep next_step(bool online, bool reachable, bool has_start_url);

// One cycle's verdict: resolve, then try each address in the resolver's order.
bool target_reachable(const std::string& host, std::uint16_t port, const ProbeOptions& options);

// Starts the probe thread for the content web view, or logs why it does not.
void start_reachability_probe(const tk::WebViewHandle& content);
void start_reachability_probe(const tk::WebViewHandle& content, ProbeOptions options);

// The thread's body; returns only once a message to the event loop fails.
void reachability_probe(ProbeContext context);
void reachability_probe(ProbeContext context, ProbeOptions options);

}  // namespace lumivane::reachability
