#pragma once

// A built application on the in-memory backend, with the real composition.

#include <functional>
#include <memory>

#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace lumivane::testing {

// A context holding one window definition "main" as the configuration has it.
tk::ApplicationContext minimal_context();

class AppFixture {
 public:
  // The application as start-up composes it, minus the services that need a
  // real desktop (single instance, log file); the setup hook is installed.
  // compose adds what a test needs before the build (services, process exit).
  explicit AppFixture(tk::ApplicationContext context = minimal_context(),
                      const std::function<void(tk::AppBuilder&)>& compose = {});
  ~AppFixture();

  tk::testing::MemoryBackend& backend() { return *backend_; }
  tk::ApplicationHandle app() { return application_->handle(); }
  // Runs the loop's start: setup is called.
  void start();

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> application_;
};

}  // namespace lumivane::testing
