#pragma once

// The configuration built into the program: nothing here reads a file, an
// environment variable or a setting at run time.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/config.hpp"
#include "toolkit/types.hpp"

namespace lumivane::config {

inline constexpr std::string_view PRODUCT_NAME = "Lumivane";
inline constexpr std::string_view PACKAGE_VERSION_TEXT = "1.1.0";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The configuration document handed to the toolkit.
tk::ApplicationConfig build_application_config();

// Its parts.
tk::WindowDefinition main_window_definition();
// One line: directives joined by "; ", sources by single blanks.
std::string content_security_policy();
// "deep-link", "shell" and "updater". The map and nlohmann::json objects are
// keyed in sorted order, which is also the order of the updater's members.
std::map<std::string, nlohmann::json> service_settings();

tk::PackageIdentity package_identity();

// 32 by 32 RGBA, rows from the top; refers to pixel data built into the program.
tk::Icon default_window_icon();

}  // namespace lumivane::config
