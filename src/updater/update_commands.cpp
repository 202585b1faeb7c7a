/*
 * Dispatches the update commands sent by the title bar and the details window. Each command name
 * maps to an entry that gives the web view labels allowed to call it, whether it needs the managed
 * updater state, the answer a refused caller gets, and its action. Actions read or change the
 * staged update under its lock and the postponed, ready and install-now flags. Some also open or
 * close the details window, or close the main window to start the installation.
 */
#include "updater/update_commands.hpp"

#include <array>
#include <functional>

#include "toolkit/log.hpp"
#include "updater/details_page.hpp"
#include "updater/details_window.hpp"
#include "updater/stage.hpp"

namespace lumivane::updater {

namespace {

constexpr std::string_view kTarget = "lumivane_desktop_lib::updater";
constexpr std::array<std::string_view, 1> kTitleBar = {"chrome"};
constexpr std::array<std::string_view, 2> kTitleBarAndDetails = {"chrome", "mise-a-jour"};

using Json = nlohmann::json;

// Who may call a command: an allow-list (refusals logged) or the details
// window only (refusals silent).
struct Command {
  std::string_view name;
  std::span<const std::string_view> allowed;  // empty: "mise-a-jour" exactly, silently
  bool needs_state;
  // A refused caller gets this value resolved, not an error.
  Json neutral;
  std::function<Json(const tk::ApplicationHandle&, UpdaterState*)> run;
};

// For example, a staged update that is not approved, with the ready flag set, answers "ready".
Json stage_answer(const tk::ApplicationHandle&, UpdaterState* state) {
  Json out;
  serialize_stage(current_stage(*state), out);
  return out;
}

Json approve(const tk::ApplicationHandle&, UpdaterState* state) {
  approve_staged(*state);
  return nullptr;
}

// After postponing, the slot is empty and ready is false, so the stage reads "idle".
Json postpone(const tk::ApplicationHandle&, UpdaterState* state) {
  state->postponed.store(true);
  state->ready.store(false);
  {
    std::lock_guard lock(state->staged_mutex);
    state->staged.reset();
  }
  return nullptr;
}

Json version(const tk::ApplicationHandle&, UpdaterState* state) {
  std::lock_guard lock(state->staged_mutex);
  if (!state->staged) return nullptr;
  // Null when nothing is staged, otherwise the staged update's version.
  return state->staged->update.version;
}

Json unapprove(const tk::ApplicationHandle& app, UpdaterState* state) {
  {
    std::lock_guard lock(state->staged_mutex);
    // The staged update is kept, so the stage falls back to "ready" while the ready flag holds,
    // else to "idle".
    if (state->staged) state->staged->approved = false;
  }
  close_details_window(app);
  return nullptr;
}

Json open_details(const tk::ApplicationHandle& app, UpdaterState*) {
  open_chrome_window(app, DETAILS_LABEL, std::string(DETAILS_PAGE_PATH), "Mise à jour", 470.0, 280.0, true);
  return nullptr;
}

Json close_details(const tk::ApplicationHandle& app, UpdaterState*) {
  close_details_window(app);
  return nullptr;
}

// Both approved and install_now must be set before the main window closes, because the close
// handler checks approved and reads install_now when it takes the update.
Json install_now(const tk::ApplicationHandle& app, UpdaterState* state) {
  approve_staged(*state);
  state->install_now.store(true);
  close_details_window(app);
  // The main window's close handler takes the approved update from here.
  if (auto main = app.find_window("main")) (void)main->close();
  return nullptr;
}

const std::array<Command, 8>& commands() {
  // The two entries with an empty allow-list answer only the details window, and refuse others
  // silently; open and close of the details window need no state.
  static const std::array<Command, 8> table = {{
      {"update_stage", kTitleBar, true, "idle", stage_answer},
      {"update_approve", kTitleBar, true, nullptr, approve},
      {"update_postpone", kTitleBar, true, nullptr, postpone},
      {"update_version", kTitleBarAndDetails, true, nullptr, version},
      {"update_unapprove", kTitleBarAndDetails, true, nullptr, unapprove},
      {"update_open_details", kTitleBar, false, nullptr, open_details},
      {"update_close_details", {}, false, nullptr, close_details},
      {"update_install_now", {}, true, nullptr, install_now},
  }};
  return table;
}

}  // namespace

bool caller_allowed(std::string_view label, std::span<const std::string_view> allowed) {
  for (auto entry : allowed) {
    if (label == entry) return true;
  }
  // Only refusals from an allow-list are logged.
  tk::log::warn(kTarget, "commande de mise à jour refusée depuis « {} »", label);
  return false;
}

void approve_staged(UpdaterState& state) {
  std::lock_guard lock(state.staged_mutex);
  if (state.staged) state.staged->approved = true;
}

bool handle_update_command(const tk::CommandInvocation& invocation) {
  const auto& name = invocation.request.command;
  for (const auto& command : commands()) {
    if (name != command.name) continue;
    UpdaterState* state = invocation.app.state<UpdaterState>();
    // A missing state rejects the call before the caller is checked; commands that need no state
    // run with a null pointer.
    if (command.needs_state && !state) {
      invocation.responder.reject("state not managed for the command " + name);
      return true;
    }
    const std::string& caller = invocation.request.web_view_label;
    const bool allowed =
        command.allowed.empty() ? caller == DETAILS_LABEL : caller_allowed(caller, command.allowed);
    // Every matched command resolves: for example, update_stage called from the content web view
    // resolves "idle".
    invocation.responder.resolve(allowed ? command.run(invocation.app, state) : command.neutral);
    return true;
  }
  // False means the name is not one of the eight update commands.
  return false;
}

}  // namespace lumivane::updater
