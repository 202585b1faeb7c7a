#pragma once

#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::auth {

inline constexpr std::string_view LOG_TARGET = "lumivane_desktop_lib::auth";
inline constexpr std::string_view DEEP_LINK_SCHEME = "lumivane";
inline constexpr std::string_view DEEP_LINK_HOST = "auth";

// True for an identity provider's sign-in page; pure. The navigation script
// carries the same rule (isFederatedSignIn); tests/fixtures/federated_sign_in.json
// holds the cases both must agree on.
bool is_federated_sign_in(const tk::Url& url);

// Bytes other than A-Z a-z 0-9 - . _ ~ as %XX, upper-case hexadecimal.
std::string percent_encode(std::string_view value);
// APP_ORIGIN/native/login?challenge=..&state=..&provider=google
std::string login_url(std::string_view challenge, std::string_view state);

// The registered settings, or the defaults when AuthState is not registered.
SignInSettings sign_in_settings(const tk::ApplicationHandle& app);

// Starts the native sign-in in the system browser; failures reach the page.
void start_native_sign_in(const tk::ApplicationHandle& app);
// Body of the time-out thread: after the sign-in time-out, clears the pending
// sign-in that this start stored, if it is still there, and tells the page.
void sign_in_timeout(tk::ApplicationHandle app, std::string state);

}  // namespace lumivane::auth
