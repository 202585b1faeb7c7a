/*
 * Builds test applications on the in-memory backend and keeps their background connectivity probe
 * under the test's control. minimal_context gives a one-window context, and AppFixture registers
 * the real chrome state, local scheme, command handler and setup hook. The hook receives seams
 * from gated_seams, whose resolver blocks on a ProbeGate shared with the fixture. Each probe's
 * resolver closure owns a ProbeRun, which keeps the probe counted in the gate until that closure
 * is destroyed. The destructor ends the loop, opens the gate so blocked probes can finish, then
 * waits up to ten seconds for the count to reach zero.
 */
#include "app_fixture.hpp"

#include <gtest/gtest.h>

#include "chrome/chrome_state.hpp"
#include "chrome/local_scheme.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "reachability/probe.hpp"

namespace lumivane::testing {

tk::ApplicationContext minimal_context() {
  tk::ApplicationContext ctx;
  ctx.config.identifier = "example.lumivane.desktop";
  tk::WindowDefinition main;
  main.label = "main";
  main.create = false;
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.title = "Lumivane";
  ctx.config.windows.push_back(main);
  ctx.package.name = "Lumivane";
  ctx.package.version = tk::Version::parse("1.1.0").value();
  ctx.package.package_name = "lumivane-desktop";
  return ctx;
}

void ProbeGate::let_one_cycle() {
  std::lock_guard lock(mutex_);
  // Each call adds one pass, and passes accumulate, so two calls before any wait let two cycles
  // run.
  ++allowed_;
  changed_.notify_all();
}

void ProbeGate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

void ProbeGate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate is checked again under the mutex after every notify, so spurious wakeups and the
  // notifications sent by probe_ended do not release a cycle.
  changed_.wait(lock, [&] { return open_ || allowed_ > 0; });
  // Once the gate is open, passes are no longer consumed, so any left over simply stay unused.
  if (!open_) --allowed_;
}

lib::SetupSeams quiet_seams() {
  lib::SetupSeams seams;
  seams.start_probe = [](const tk::WebViewHandle&) {};
  seams.start_update_task = [](const tk::ApplicationHandle&) {};
  return seams;
}

void ProbeGate::probe_started() {
  std::lock_guard lock(mutex_);
  ++probes_;
}

void ProbeGate::probe_ended() {
  std::lock_guard lock(mutex_);
  // Only the decrement notifies, because the only waiter on the count is looking for zero and an
  // increment can never make that true.
  --probes_;
  changed_.notify_all();
}

bool ProbeGate::wait_for_no_probe(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if the count is still above zero when the timeout expires, and true at once if
  // no probe ever started.
  return changed_.wait_for(lock, timeout, [&] { return probes_ == 0; });
}

namespace {

// Ends with the last copy of the probe's options, that is with its thread.
class ProbeRun {
 public:
  explicit ProbeRun(std::shared_ptr<ProbeGate> gate) : gate_(std::move(gate)) { gate_->probe_started(); }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;
  ~ProbeRun() { gate_->probe_ended(); }

 private:
  std::shared_ptr<ProbeGate> gate_;
};

lib::SetupSeams gated_seams(std::shared_ptr<ProbeGate> gate) {
  lib::SetupSeams seams;
  seams.start_probe = [gate](const tk::WebViewHandle& content) {
    reachability::ProbeOptions options;
    // One ProbeRun is made per start_probe call and shared by every copy of the resolver, so the
    // probe counts as running until the last copy is destroyed.
    options.resolve = [gate, run = std::make_shared<ProbeRun>(gate)](const std::string&, std::uint16_t) {
      // Blocks the probe thread on the gate before each resolution; the empty address list then
      // leaves the probe nothing to connect to.
      gate->wait();
      return std::vector<tk::net::SocketAddress>{};
    };
    // connect always fails and sleep returns at once, so the gate alone paces the cycles.
    options.connect = [](const tk::net::SocketAddress&, std::chrono::milliseconds) { return false; };
    options.sleep = [](std::chrono::milliseconds) {};
    reachability::start_reachability_probe(content, std::move(options));
  };
  // The update loop's first check would ask the resolver for the update
  // host; its tests drive the loop themselves.
  seams.start_update_task = [](const tk::ApplicationHandle&) {};
  return seams;
}

}  // namespace

AppFixture::AppFixture(tk::ApplicationContext context, std::vector<std::unique_ptr<tk::Plugin>> services,
                       std::unique_ptr<tk::testing::MemoryBackend> backend,
                       const std::function<void(tk::AppBuilder&)>& compose) {
  // The raw pointer is taken before the unique_ptr moves into the builder, which owns the backend
  // from then on.
  if (!backend) backend = tk::testing::make_memory_backend();
  backend_ = backend.get();
  tk::AppBuilder builder(std::move(backend));
  for (auto& service : services) {
    // The first plugin the builder rejects aborts construction with its message, and plugins after
    // it are never added.
    if (auto added = builder.add_plugin(std::move(service)); !added) throw std::runtime_error(added.error().message);
  }
  builder.manage_state(chrome::Chrome{});
  builder.register_async_scheme(std::string(chrome::SCHEME), chrome::serve_chrome_page);
  builder.set_command_handler(lib::invoke_handler);
  builder.set_setup_hook(
      [seams = gated_seams(probe_gate_)](const tk::ApplicationHandle& app) { return lib::setup_with(app, seams); });
  // compose runs after all the fixture's registrations and before the build, so a test can add to
  // them.
  if (compose) compose(builder);
  auto app = builder.build(std::move(context));
  if (!app) throw std::runtime_error(app.error().message);
  application_.emplace(std::move(*app));
}

AppFixture::~AppFixture() {
  // Background threads learn of the end through failing posts; the probe
  // meets one at its next hook call.
  backend_->end_loop();
  // Opening the gate releases a probe blocked in wait so it can reach its next post and fail; a
  // probe still held here would make the wait below time out.
  probe_gate_->open();
  // No probe outlives the test that started it.
  if (!probe_gate_->wait_for_no_probe(std::chrono::seconds(10))) ADD_FAILURE() << "the probe thread did not end";
}

// Any result of run is ignored.
void AppFixture::start() { (void)application_->run(); }

}  // namespace lumivane::testing
