/*
 * Turns a close of the main window into an update installation when an approved update is staged.
 * The update is taken out of the shared state under its lock, and the closing flag is set so that
 * a later close goes through. Two detached threads then start, an installer and a watchdog.
 * Whichever finishes first exits the application with code 0, so a hung installation ends after
 * the watchdog delay.
 */
#include "updater/install_on_close.hpp"

#include <memory>
#include <thread>

#include "toolkit/log.hpp"
#include "toolkit/thread.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::updater {

namespace {

constexpr std::string_view kTarget = "lumivane_desktop_lib::updater";

void spawn_or_die(const char* name, std::function<void()> body) {
  auto status = tk::spawn_detached(name, std::move(body));
  // Failing to start either thread ends the program rather than refusing the close.
  if (!status) tk::fatal(std::string("impossible de démarrer le fil ") + name + ": " + status.error().message);
}

}  // namespace

void install_watchdog(const tk::ApplicationHandle& app, const ThreadSleeper& sleep) {
  // With the default sleeper this waits 20 seconds, then exits even if the installer is still
  // running.
  sleep(WATCHDOG_DELAY);
  tk::log::warn(kTarget, "installation trop longue, fermeture forcée");
  app.exit_application(0);
}

void install_staged_update(const tk::ApplicationHandle& app, const tk::UpdateRecord& update,
                           const std::vector<std::uint8_t>& bytes, const Installer& install) {
  auto status = install(app, update, bytes);
  if (!status) {
    tk::log::warn(kTarget, "installation abandonnée: {}", tk::format_updater_error(status.error()));
  } else {
    tk::log::info(kTarget, "mise à jour posée, fermeture");
  }
  // Exits after a failed installation too; the failure is only logged.
  app.exit_application(0);
}

bool intercept_close(const tk::ApplicationHandle& app) {
  // Tests register their own hooks as managed state.
  const auto* hooks = app.state<InstallHooks>();
  return intercept_close(app, hooks ? *hooks : InstallHooks{});
}

bool intercept_close(const tk::ApplicationHandle& app, const InstallHooks& hooks) {
  auto* state = app.state<UpdaterState>();
  // Without managed updater state there is nothing to install, and the close goes through.
  if (!state) return false;
  // A close that comes while the installation runs goes through.
  if (state->closing.load()) return false;
  std::optional<StagedUpdate> taken;
  {
    std::lock_guard lock(state->staged_mutex);
    if (!state->staged || !state->staged->approved) return false;
    // Swapping empties the staged slot, so the same update can never be installed twice.
    taken.swap(state->staged);
  }
  state->closing.store(true);

  ThreadSleeper sleep = hooks.sleep ? hooks.sleep : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  spawn_or_die("lumivane-install-watchdog", [app, sleep] { install_watchdog(app, sleep); });

  // Only the install_now command sets this flag, so an ordinary close installs without
  // relaunching.
  taken->update.relaunch_after_install = state->install_now.load();
  Installer install = hooks.install ? hooks.install : Installer(tk::install_update);
  // Moved into shared storage so that the installer thread keeps the package bytes alive after
  // this returns.
  auto staged = std::make_shared<StagedUpdate>(std::move(*taken));
  spawn_or_die("lumivane-installer", [app, staged, install] {
    install_staged_update(app, staged->update, staged->bytes, install);
  });
  return true;
}

}  // namespace lumivane::updater
