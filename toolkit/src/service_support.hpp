#pragma once

// Internal: what the shell and opener services share.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/app.hpp"
#include "toolkit/result.hpp"

namespace tk::service_support {

// The string member `key` of a command's argument object; nothing when the
// arguments are not an object or the member is missing or not a string.
inline std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The command's required string argument; when it is missing or not a
// string the call is rejected here and nothing is returned.
inline std::optional<std::string> required_string_arg(const InvokeRequest& request, const char* key,
                                                      const char* command, const InvokeResponder& responder) {
  auto value = string_arg(request.args, key);
  if (!value) {
    responder.reject(std::string("invalid args `") + key + "` for command `" + command + "`: a string is required");
  }
  return value;
}

}  // namespace tk::service_support
