#pragma once

// The title-bar page's state: what the content web view and the window show,
// pushed into the page only when it changed.

#include <string>

#include "chrome/chrome_state.hpp"
#include "toolkit/app.hpp"

namespace lumivane::chrome {

// The registered title-bar state; its absence is an impossible state and stops the program.
Chrome& chrome_of(const tk::ApplicationHandle& app);

// The state object, compact, with its keys in the page's order.
std::string chrome_state_json(const ChromeSnapshot& snapshot);
// "window.__lumivaneChrome && window.__lumivaneChrome(<state>)".
std::string chrome_state_script(const ChromeSnapshot& snapshot);

// Main thread. Assembles the state with the two history flags and hands it to
// web view "chrome" when it differs from the one last pushed.
void push_chrome_state(const tk::ApplicationHandle& app, const tk::AppWindow& window, bool back, bool forward);
// Main thread. Reads the content web view's history, then pushes.
void poll_history_state(const tk::ApplicationHandle& app);
// The next push sends the whole state, changed or not.
void chrome_ready(const tk::ApplicationHandle& app);

void handle_page_load(const tk::ApplicationHandle& app, tk::PageLoadEvent event, const std::string& url);
void handle_title_change(const tk::ApplicationHandle& app, const std::string& title);

}  // namespace lumivane::chrome
