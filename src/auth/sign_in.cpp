#include "auth/sign_in.hpp"

namespace lumivane::auth {

bool is_federated_sign_in(const tk::Url&) {
  // The native sign-in comes with its own change.
  return false;
}

void start_native_sign_in(const tk::ApplicationHandle&) {}

}  // namespace lumivane::auth
