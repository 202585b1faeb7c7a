/*
 * Maps a page's command name to an action: an exact linear search in kCommands, then either the
 * update handler or a window or web-view action. Update commands are handed over whole, and
 * answering them is left to the updater. Every other known command is acted on and answered null
 * here, even when the action failed or the window is missing.
 */
#include "lib/dispatcher.hpp"

#include <array>
#include <string_view>

#include "chrome/title_bar.hpp"
#include "platform/web_view_ops.hpp"
#include "updater/update_commands.hpp"

namespace lumivane::lib {

namespace {

enum class Command {
  Back,
  Forward,
  Reload,
  Minimize,
  ToggleMaximize,
  Close,
  StartDrag,
  Ready,
  Update,
};

struct Entry {
  std::string_view name;
  Command command;
};

// The array's size is the number of names, so a new command needs both an entry and a larger
// count.
constexpr std::array<Entry, 16> kCommands = {{
    {"chrome_back", Command::Back},
    {"chrome_close", Command::Close},
    {"chrome_ready", Command::Ready},
    {"update_stage", Command::Update},
    {"chrome_reload", Command::Reload},
    {"chrome_forward", Command::Forward},
    {"update_approve", Command::Update},
    {"update_version", Command::Update},
    {"chrome_minimize", Command::Minimize},
    {"update_postpone", Command::Update},
    {"update_unapprove", Command::Update},
    {"chrome_start_drag", Command::StartDrag},
    {"update_install_now", Command::Update},
    {"update_open_details", Command::Update},
    {"update_close_details", Command::Update},
    {"chrome_toggle_maximize", Command::ToggleMaximize},
}};

// The window commands drop every error: the page gets null whatever happened.
void window_command(const tk::ApplicationHandle& app, Command command) {
  auto window = app.find_window("main");
  // With no main window nothing happens, and the caller still answers null.
  if (!window) return;
  switch (command) {
    case Command::Minimize: (void)window->minimize(); break;
    case Command::Close: (void)window->close(); break;  // a close request: the update manager may hold it
    case Command::StartDrag: (void)window->start_drag(); break;
    case Command::ToggleMaximize:
      // A state that cannot be read counts as not maximized.
      if (window->is_maximized().value_or(false)) {
        (void)window->unmaximize();
      } else {
        (void)window->maximize();
      }
      break;
    // Back, Forward, Reload, Ready and Update never reach this function.
    default: break;
  }
}

}  // namespace

bool invoke_handler(const tk::CommandInvocation& invocation) {
  const std::string& name = invocation.request.command;
  const Entry* entry = nullptr;
  for (const auto& e : kCommands) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  // An unknown name returns false, and the invocation is not answered here.
  if (entry == nullptr) return false;
  // The updater's result is returned as is, and this function resolves nothing for it.
  if (entry->command == Command::Update) return updater::handle_update_command(invocation);

  // The arguments of the chrome_ commands are never read.
  const tk::ApplicationHandle& app = invocation.app;
  switch (entry->command) {
    case Command::Back: platform::native_navigate(app, platform::NavAction::Back); break;
    case Command::Forward: platform::native_navigate(app, platform::NavAction::Forward); break;
    case Command::Reload: platform::native_navigate(app, platform::NavAction::Reload); break;
    case Command::Ready: chrome::chrome_ready(app); break;
    default: window_command(app, entry->command); break;
  }
  // Resolved after the action, whatever the action did.
  invocation.responder.resolve(nullptr);
  return true;
}

}  // namespace lumivane::lib
