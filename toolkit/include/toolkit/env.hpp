#pragma once

#include <optional>
#include <string>

#include "toolkit/result.hpp"

namespace tk {

// The raw bytes of an environment variable, or nothing when it is not set.
std::optional<std::string> read_env_var_os(const char* name);
// The value as UTF-8 text; an error when it is not set or not valid UTF-8.
Result<std::string> read_env_var(const char* name);

}  // namespace tk
