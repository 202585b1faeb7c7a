#pragma once

// Internal: what the shell and opener services share.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/result.hpp"

namespace tk::service_support {

// Asks the desktop for the URL's default handler and does not wait for it.
Status launch_default_handler(const std::string& url);

// The string member `key` of a command's argument object; nothing when the
// arguments are not an object or the member is missing or not a string.
inline std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tk::service_support
