#pragma once

// A bounded HTTP GET over libcurl: the proxy environment and the system CA
// store apply unless the caller names a CA file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/result.hpp"

namespace tk::http {

struct GetOptions {
  bool allow_http = false;  // otherwise https only, redirects included
  std::optional<std::filesystem::path> ca_file;
  bool verify_tls = true;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds total_timeout{120};
  std::uint64_t max_bytes = 1u << 20;
  std::string user_agent;
};

struct Response {
  long status = 0;
  // Written in place as it arrives, reserved once when the length is
  // announced: a package is held once, never copied.
  std::vector<std::uint8_t> body;
};

// The response of any status; an error for a transport failure, a body past
// max_bytes, a stall or the total time limit. Error texts quote the URL as
// untrusted text: it may come from a manifest.
Result<Response> get(const std::string& url, const GetOptions& options);

}  // namespace tk::http
