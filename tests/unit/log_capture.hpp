#pragma once

// Log records written while a capture lives, read back from a real log file.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log_sink.hpp"

namespace lumivane::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view name = "capture") {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(name) + "-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "capture.log";
    std::filesystem::remove(file_);
    tk::log_internal::Config config;
    config.to_stdout = false;
    config.file = file_;
    EXPECT_TRUE(tk::log_internal::configure(config).ok());
  }
  ~LogCapture() {
    tk::log_internal::reset();
    std::filesystem::remove_all(dir_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of one target, each from the level on ("[INFO][target] text").
  std::vector<std::string> lines(std::string_view target) const {
    const std::string tag = "[" + std::string(target) + "]";
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("][", line.find("][") + 2);  // past the date and the time
      if (at != std::string::npos && line.find(tag) != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
  }
  // Each record as "[LEVEL][target] message", without the date and time.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      // "[YYYY-MM-DD][HH:MM:SS]" comes first: 22 bytes.
      out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
  }
  // Everything written, whatever the target.
  std::string text() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_, file_;
};

// The lines of one target only.
class TargetLogCapture : public LogCapture {
 public:
  explicit TargetLogCapture(std::string target) : LogCapture("target"), target_(std::move(target)) {}
  std::vector<std::string> lines() const { return LogCapture::lines(target_); }

 private:
  std::string target_;
};

}  // namespace lumivane::testing
