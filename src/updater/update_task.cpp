/*
 * Runs update checks on a background thread. start_update_task starts a detached thread with a
 * fixed stack, and that thread runs run_update_loop. The loop clears abandoned packages, waits
 * FIRST_WAIT, then alternates run_update_cycle with PERIOD waits until the sleeper returns false.
 * Each cycle finds UpdaterState through the application handle and skips when updates are
 * postponed or one is already staged. Otherwise it builds a checker from the environment's test
 * mode and endpoint override, checks, downloads, and writes the result into the staged slot before
 * setting ready. staged_mutex is taken only for the short reads and writes of the slot, never
 * across the check or the download.
 */
#include "updater/update_task.hpp"

#include <optional>
#include <thread>

#include "toolkit/env.hpp"
#include "toolkit/log.hpp"
#include "toolkit/thread.hpp"
#include "toolkit/url.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::updater {

namespace {

// Log target shared by every message in this file.
constexpr std::string_view kTarget = "lumivane_desktop_lib::updater";

// The configured builder, with the override of LUMIVANE_UPDATE_ENDPOINT when
// it is a URL the updater accepts. A broken override only falls back.
std::optional<tk::UpdateCheckBuilder> builder_for_cycle(const tk::ApplicationHandle& app, bool test_mode,
                                                        tk::Error& error) {
  // Each call makes a brand-new builder, so a fallback never carries a half-applied override.
  auto fresh = [&]() -> std::optional<tk::UpdateCheckBuilder> {
    auto b = tk::new_update_check_builder(app);
    if (!b) {
      error = b.error();
      return std::nullopt;
    }
    // Set inside fresh, so test mode also holds on a builder rebuilt after a refused override.
    if (test_mode) b->set_version_comparator(accept_any_version);
    return std::move(*b);
  };
  auto builder = fresh();
  if (!builder) return std::nullopt;

  // When the variable is unset, the builder keeps its configured endpoints and nothing is logged.
  auto text = tk::read_env_var(ENDPOINT_VARIABLE);
  if (!text) return builder;
  auto url = tk::Url::parse(*text);
  if (!url) {
    tk::log::warn(kTarget, "{} illisible ({}): {}", ENDPOINT_VARIABLE, *text, url.error().message);
    return fresh();
  }
  // The builder is moved into the override, so when the override is refused a fresh one is built
  // rather than reusing it.
  auto overridden = std::move(*builder).set_update_endpoints({*url});
  if (!overridden) {
    tk::log::warn(kTarget, "point d'accès de secours refusé: {}", tk::format_updater_error(overridden.error()));
    return fresh();
  }
  tk::log::info(kTarget, "manifeste de secours: {}", *text);
  return std::move(*overridden);
}

}  // namespace

bool accept_any_version(const tk::Version&, const tk::Release&) { return true; }

void run_update_cycle(const tk::ApplicationHandle& app) {
  auto* state = app.state<UpdaterState>();
  if (!state) return;
  if (state->postponed.load()) return;
  {
    std::lock_guard lock(state->staged_mutex);
    if (state->staged) return;  // at most one update waits
  }

  // The value is never looked at: presence alone turns test mode on.
  const bool test_mode = tk::read_env_var_os(ALWAYS_VARIABLE).has_value();
  if (test_mode) tk::log::warn(kTarget, "MODE RECETTE : toute version annoncée sera acceptée");

  tk::Error error;
  auto builder = builder_for_cycle(app, test_mode, error);
  if (!builder) {
    tk::log::warn(kTarget, "updater indisponible: {}", tk::format_updater_error(error));
    return;
  }
  auto checker = builder->build();
  if (!checker) {
    tk::log::warn(kTarget, "updater indisponible: {}", tk::format_updater_error(checker.error()));
    return;
  }
  auto found = checker->check();
  if (!found) {
    tk::log::info(kTarget, "contrôle de mise à jour sans réponse: {}", tk::format_updater_error(found.error()));
    return;
  }
  // An empty optional means no newer version; that is not an error, so nothing is logged.
  if (!*found) return;
  tk::UpdateRecord record = std::move(**found);
  // The version is the manifest's text: any length of identifier characters.
  const std::string version = tk::log::untrusted(record.version);
  tk::log::info(kTarget, "mise à jour {} disponible, téléchargement", version);

  // The download runs with no lock held; another cycle could stage in the meantime, which is why
  // the slot is checked again below.
  auto bytes = tk::download_update(record);
  if (!bytes) {
    tk::log::warn(kTarget, "téléchargement de la mise à jour abandonné: {}", tk::format_updater_error(bytes.error()));
    return;
  }
  tk::log::info(kTarget, "mise à jour {} prête ({} octets)", version, bytes->size());
  {
    std::lock_guard lock(state->staged_mutex);
    // If the slot was filled meanwhile, the earlier staged update stays and this download is
    // dropped.
    if (!state->staged) state->staged = StagedUpdate{std::move(record), std::move(*bytes), false};
  }
  // Stored after the lock is released, so a reader that sees ready and then takes the mutex finds
  // the slot filled.
  state->ready.store(true);
}

void run_update_loop(const tk::ApplicationHandle& app, const UpdateSleeper& sleep) {
  tk::remove_abandoned_packages(app);
  // A false from the first wait ends the loop before any check is made.
  if (!sleep(FIRST_WAIT)) return;
  for (;;) {
    run_update_cycle(app);
    if (!sleep(PERIOD)) return;
  }
}

void start_update_task(const tk::ApplicationHandle& app) {
  auto thread = tk::spawn_thread("lumivane-update", UPDATE_THREAD_STACK, [app] {
    // The reference points at the copy of app held by the thread's lambda, which lives as long as
    // the loop.
    run_update_loop(app, [&app](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      // Once the event loop is gone there is nothing left to update.
      return app.post_to_main_thread([] {}).ok();
    });
  });
  if (!thread) tk::fatal("impossible de démarrer la tâche de mise à jour: " + thread.error().message);
  // Detached: the thread ends by itself once a wait reports the event loop gone.
  thread->detach();
}

}  // namespace lumivane::updater
