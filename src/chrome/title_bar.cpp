#include "chrome/title_bar.hpp"

#include "chrome/chrome_state.hpp"

namespace lumivane::chrome {

void handle_page_load(const tk::ApplicationHandle& app, tk::PageLoadEvent event, const std::string&) {
  if (auto* chrome = app.state<Chrome>()) chrome->page_loading = event == tk::PageLoadEvent::Started;
}

void handle_title_change(const tk::ApplicationHandle& app, const std::string& title) {
  if (auto window = app.find_window("main")) (void)window->set_title(title);
  if (auto* chrome = app.state<Chrome>()) {
    std::lock_guard lock(chrome->title_mutex);
    chrome->page_title = title;
  }
}

void start_bar_height_watcher(const tk::ApplicationHandle&) {
  // The title-bar page and its watcher come with the title bar itself.
}

}  // namespace lumivane::chrome
