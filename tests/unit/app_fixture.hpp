#pragma once

// A built application on the in-memory backend, with the real composition.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/setup.hpp"
#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace lumivane::testing {

// Setup's seams with nothing started that would leave the process (no probe,
// no update loop), for tests that compose an application of their own.
lib::SetupSeams quiet_seams();

// A context holding one window definition "main" as the configuration has it.
tk::ApplicationContext minimal_context();

// The connectivity probe's cycles, held until the test lets one through.
// Its resolver finds no address, so a cycle is always unreachable and no
// name lookup or connection ever leaves the process.
class ProbeGate {
 public:
  void let_one_cycle();
  // Lets every waiting and later cycle through at once.
  void open();
  // Blocks until a cycle may run.
  void wait();

  // Counts the probes that hold the gate, so the fixture can wait for their end.
  void probe_started();
  void probe_ended();
  bool wait_for_no_probe(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  bool open_ = false;
  int probes_ = 0;
};

class AppFixture {
 public:
  // The application as start-up composes it, minus the services that need a
  // real desktop (single instance, log file); the setup hook is installed,
  // with the probe on the gate below instead of the network. Extra services
  // are registered first, in the order given; compose adds what a test needs
  // before the build (process exit, ...).
  explicit AppFixture(tk::ApplicationContext context = minimal_context(),
                      std::vector<std::unique_ptr<tk::Plugin>> services = {},
                      std::unique_ptr<tk::testing::MemoryBackend> backend = nullptr,
                      const std::function<void(tk::AppBuilder&)>& compose = {});
  ~AppFixture();

  tk::testing::MemoryBackend& backend() { return *backend_; }
  tk::ApplicationHandle app() { return application_->handle(); }
  // Runs the loop's start: setup is called.
  void start();
  // Lets the probe that setup started run one (unreachable) cycle.
  void let_probe_cycle() { probe_gate_->let_one_cycle(); }

 private:
  std::shared_ptr<ProbeGate> probe_gate_ = std::make_shared<ProbeGate>();
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> application_;
};

}  // namespace lumivane::testing
