/*
 * Reads an environment variable as raw bytes, or as text that must also be valid UTF-8. The second
 * form turns an unset variable or invalid text into an error naming the variable.
 */
#include "toolkit/env.hpp"

#include <glib.h>

#include <cstdlib>

namespace tk {

std::optional<std::string> read_env_var_os(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::string> read_env_var(const char* name) {
  auto raw = read_env_var_os(name);
  if (!raw) return make_error(std::string(name) + " is not set");
  if (!g_utf8_validate(raw->data(), static_cast<gssize>(raw->size()), nullptr)) {
    return make_error(std::string(name) + " is not valid Unicode");
  }
  return *raw;
}

}  // namespace tk
