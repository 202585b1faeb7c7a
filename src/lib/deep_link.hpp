#pragma once

#include <string>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::lib {

inline constexpr std::string_view OWN_SCHEME = "lumivane";

bool is_own_scheme_url(const tk::Url& url);
// Brings the main window forward; the second launch's own-scheme URLs go to the sign-in.
void on_second_instance(const tk::ApplicationHandle& app, std::vector<std::string> args, std::string cwd);
void on_deep_link_event(const tk::ApplicationHandle& app, const std::string& payload);
void listen_for_deep_links(const tk::ApplicationHandle& app);

}  // namespace lumivane::lib
