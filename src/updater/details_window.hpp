#pragma once

#include <string>

#include "toolkit/app.hpp"

namespace lumivane::updater {

inline constexpr const char* DETAILS_LABEL = "mise-a-jour";

// Opens a local page in a small window of its own, or focuses the window when
// it is open. Returns at once: a short-lived thread posts the work to the
// main thread.
void open_chrome_window(const tk::ApplicationHandle& app, std::string label, std::string path, std::string title,
                        double width, double height, bool closable);
// Closes the update-details window when it is open; ignores every failure.
void close_details_window(const tk::ApplicationHandle& app);

}  // namespace lumivane::updater
