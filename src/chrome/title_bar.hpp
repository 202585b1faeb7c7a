#pragma once

#include <string>

#include "toolkit/app.hpp"

namespace lumivane::chrome {

void handle_page_load(const tk::ApplicationHandle& app, tk::PageLoadEvent event, const std::string& url);
void handle_title_change(const tk::ApplicationHandle& app, const std::string& title);
// Keeps the title bar in step with the content; runs for the application's lifetime.
void start_bar_height_watcher(const tk::ApplicationHandle& app);

}  // namespace lumivane::chrome
