#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "toolkit/result.hpp"

namespace lumivane::handoff {

// Exchanges the sign-in code and the PKCE verifier with the back end for a
// custom token: the token (never empty), or a French error text that never
// holds the token. A new HTTP client for each exchange; the wait for the
// network is a timer of the runtime, never a blocked worker.
asio::awaitable<tk::Result<std::string>> exchange_code(std::string endpoint, std::string code, std::string verifier,
                                                       std::chrono::milliseconds timeout);

// {"code":"...","verifier":"..."}, compact.
std::string exchange_request_body(const std::string& code, const std::string& verifier);

}  // namespace lumivane::handoff
