#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace lumivane::auth {

struct PendingSignIn {
  std::string verifier;
  std::string challenge;
  std::string state;
};

// The sign-in state: at most one pending sign-in, behind one mutex.
struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;

  AuthState() = default;
  AuthState(AuthState&& o) noexcept : pending(std::move(o.pending)) {}
};

}  // namespace lumivane::auth
