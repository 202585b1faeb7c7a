#pragma once

// Log records of one target written while a LogCapture lives, read back from
// a real log file.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_sink.hpp"

namespace lumivane::testing {

class TargetLogCapture {
 public:
  explicit TargetLogCapture(std::string target) : target_("[" + std::move(target) + "]") {
    dir_ = std::filesystem::temp_directory_path() / ("log-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "capture.log";
    std::filesystem::remove(file_);
    tk::log_internal::Config config;
    config.to_stdout = false;
    config.file = file_;
    EXPECT_TRUE(tk::log_internal::configure(config).ok());
  }
  ~TargetLogCapture() {
    tk::log_internal::reset();
    std::filesystem::remove_all(dir_);
  }
  // "[LEVEL][target] message" of each line of the target.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("][", line.find("][") + 2);  // past the date and the time
      if (at != std::string::npos && line.find(target_) != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
  }

 private:
  std::string target_;
  std::filesystem::path dir_, file_;
};

}  // namespace lumivane::testing
