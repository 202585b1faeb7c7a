#pragma once

#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::auth {

// True for an identity provider's sign-in page; pure.
bool is_federated_sign_in(const tk::Url& url);
// Starts the native sign-in in the system browser; failures reach the page.
void start_native_sign_in(const tk::ApplicationHandle& app);

}  // namespace lumivane::auth
