/*
 * Drives the content web view's history through the engine's native web view rather than the page.
 * Back, forward and reload are applied natively and each refusal is logged. The two history flags
 * are read to update the title-bar state, and swipe gestures are turned on. Every native call runs
 * inside with_native, whose own failure is logged apart from the action's.
 */
#include "platform/web_view_ops.hpp"

#include "chrome/title_bar.hpp"
#include "toolkit/log.hpp"

namespace lumivane::platform {

namespace {
void warn_unreachable(const tk::Error& error) {
  tk::log::warn(TARGET, "accès à la WebView native impossible: {}", error.message);
}
}  // namespace

std::string_view nav_action_name(NavAction action) {
  switch (action) {
    case NavAction::Back: return "Back";
    case NavAction::Forward: return "Forward";
    case NavAction::Reload: return "Reload";
  }
  // Reached only for a value outside the three enumerators, which is then logged as "Back".
  return "Back";
}

void apply_native_navigation(NavAction action, tk::NativeWebView& native) {
  tk::Status status;
  switch (action) {
    case NavAction::Back: status = native.go_back(); break;
    case NavAction::Forward: status = native.go_forward(); break;
    case NavAction::Reload: status = native.reload(); break;
  }
  if (!status) tk::log::warn(TARGET, "navigation native refusée ({}): {}", nav_action_name(action), status.error().message);
}

void native_navigate(const tk::ApplicationHandle& app, NavAction action) {
  auto content = app.find_web_view("main");
  // With no web view labeled "main" there is nothing to navigate, and nothing is logged.
  if (!content) return;
  auto status = content->with_native([action](tk::NativeWebView& native) { apply_native_navigation(action, native); });
  // The focus call below runs even when native access failed.
  if (!status) warn_unreachable(status.error());
  // After a click in the title bar the keyboard goes back to the content page.
  (void)content->focus();
}

void read_history_flags(const tk::ApplicationHandle& app, const tk::AppWindow& window, tk::NativeWebView& native) {
  // Back is read first, and a failure there skips reading forward. Either failure pushes (false,
  // false), so neither button is enabled on an unread flag.
  auto back = native.can_go_back();
  if (!back) return chrome::push_chrome_state(app, window, false, false);
  auto forward = native.can_go_forward();
  if (!forward) return chrome::push_chrome_state(app, window, false, false);
  chrome::push_chrome_state(app, window, *back, *forward);
}

void enable_swipe_navigation(const tk::WebViewHandle& web_view) {
  auto status = web_view.with_native([](tk::NativeWebView& native) {
    // The setting's own refusal and a failed native access are logged with different messages.
    if (auto s = native.set_swipe_navigation(true); !s) tk::log::warn(TARGET, "balayage non activé: {}", s.error().message);
  });
  if (!status) warn_unreachable(status.error());
}

}  // namespace lumivane::platform
