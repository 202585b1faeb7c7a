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

// What comes of a request for a sign-in. One that the user asked for (a key
// or a button pressed in the main window since the last hand-off) replaces
// the one under way; one that nobody asked for, a frame's timer say, leaves a
// sign-in under way alone, so that no page can void it. Either passes the
// opener's gate.
enum class SignInRequest { Starts, WaitsForTheOneUnderWay, HeldByTheGate };
// `under_way`: a sign-in is pending whose browser opened, neither returned
// nor expired; `gate_passes`: the opener would hand an address out now.
SignInRequest judge_sign_in_request(bool pressed, bool under_way, bool gate_passes);

// Starts the native sign-in in the system browser, unless the request is
// held back; failures that the user waits for reach the page.
void start_native_sign_in(const tk::ApplicationHandle& app);
// Body of the time-out thread: after the sign-in time-out, clears the pending
// sign-in that this start stored, if it is still there, and tells the page.
void sign_in_timeout(tk::ApplicationHandle app, std::string state);

}  // namespace lumivane::auth
