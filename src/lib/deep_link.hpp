#pragma once

#include <optional>
#include <string>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::lib {

inline constexpr std::string_view OWN_SCHEME = "lumivane";

bool is_own_scheme_url(const tk::Url& url);
// The arguments that parse as URLs of the own scheme, in order. Pure.
std::vector<tk::Url> own_scheme_urls(const std::vector<std::string>& args);
// The URLs of a "deep-link://new-url" payload: a JSON array of absolute URL
// strings and nothing else, or nothing at all. Pure.
std::optional<std::vector<tk::Url>> read_deep_link_payload(const std::string& payload);

// Brings the main window forward; the second launch's own-scheme URLs go to the sign-in.
void on_second_instance(const tk::ApplicationHandle& app, std::vector<std::string> args, std::string cwd);
void on_deep_link_event(const tk::ApplicationHandle& app, const std::string& payload);
void listen_for_deep_links(const tk::ApplicationHandle& app);

}  // namespace lumivane::lib
