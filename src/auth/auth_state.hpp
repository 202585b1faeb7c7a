#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lumivane/deployment.hpp"

namespace lumivane::auth {

struct PendingSignIn {
  std::string verifier;
  std::string challenge;
  std::string state;
  // The browser opened for it: its return may come until it expires.
  bool under_way = false;
};

// Where and how long the sign-in waits; fixed for the application's life.
// Tests replace the sleeper and the exchange endpoint.
struct SignInSettings {
  std::chrono::seconds sign_in_timeout{300};
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  std::string exchange_url{deployment::EXCHANGE_URL};
  std::chrono::milliseconds exchange_timeout{20000};
};

// The sign-in state: at most one pending sign-in, behind one mutex.
struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
  SignInSettings settings;

  AuthState() = default;
  explicit AuthState(SignInSettings s) : settings(std::move(s)) {}
  AuthState(AuthState&& o) noexcept : pending(std::move(o.pending)), settings(std::move(o.settings)) {}
};

}  // namespace lumivane::auth
