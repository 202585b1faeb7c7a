#pragma once

// The two page events of the sign-in, dispatched on the content page's window:
//   lumivane-native:credential        {customToken, provider: "custom"}
//   lumivane-native:credential-error  {message}

#include <string>
#include <string_view>

#include "toolkit/app.hpp"

namespace lumivane::auth {

inline constexpr std::string_view CREDENTIAL_EVENT = "lumivane-native:credential";
inline constexpr std::string_view CREDENTIAL_ERROR_EVENT = "lumivane-native:credential-error";
inline constexpr std::string_view RESUME_FAILED = "La connexion n'a pas pu être reprise.";

// window.dispatchEvent(new CustomEvent('<name>',{detail:<compact JSON>}));
std::string credential_script(std::string_view token);
std::string credential_error_script(std::string_view message);

// Unminimizes, shows and focuses window "main" when it exists; errors ignored.
void focus_main_window(const tk::ApplicationHandle& app);
// Hands the token to the content page, only when it is an own page. Any thread.
void deliver_credential(const tk::ApplicationHandle& app, const std::string& token);
// Any thread; never fails towards the caller.
void emit_credential_error(const tk::ApplicationHandle& app, const std::string& message);

}  // namespace lumivane::auth
