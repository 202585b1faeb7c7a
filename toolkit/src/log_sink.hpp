#pragma once

// Internal: the process-wide log configuration behind tk::log and LogFacility.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/log.hpp"
#include "toolkit/result.hpp"

namespace tk::log_internal {

struct Config {
  log::Level max_level = log::Level::Info;
  bool to_stdout = true;
  std::optional<std::filesystem::path> file;  // none: no file target
  std::uint64_t max_file_size = 40000;
};

// Replaces the process-wide configuration; opens (and, when it is already at
// the limit, restarts) the log file, creating its directory.
Status configure(const Config& config);

// Back to the state before any configuration: every record is dropped.
void reset();

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", the time in UTC.
std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

std::string_view level_text(log::Level level);

}  // namespace tk::log_internal
