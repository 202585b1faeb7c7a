#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::auth {

struct ReturnLink {
  std::string code;
  std::string state;
};

// The code and state of a sign-in return link lumivane://auth?code=..&state=..,
// or nothing when the URL is not one (scheme, host, either value missing,
// empty or over 512 bytes after decoding). Pure.
std::optional<ReturnLink> read_return_link(const tk::Url& url);

// Main thread. Checks the link against the pending sign-in, which it uses up,
// and starts the code exchange on the asynchronous runtime.
void handle_deep_link(const tk::ApplicationHandle& app, const tk::Url& url);

// Body of the exchange task.
asio::awaitable<void> complete_sign_in(tk::ApplicationHandle app, std::string code, std::string verifier);

}  // namespace lumivane::auth
