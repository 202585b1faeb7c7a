#pragma once

// Records written through tk::log while the capture lives, read back from a
// private log file.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_sink.hpp"
#include "test_files.hpp"

namespace lumivane::testing {

class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("lumivane-log-capture-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    tk::log_internal::Config config;
    config.to_stdout = false;
    config.file = dir_ / "capture.log";
    (void)tk::log_internal::configure(config);
  }
  ~LogCapture() {
    tk::log_internal::reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as "[LEVEL][target] message", without the date and time.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::string text = read_file(dir_ / "capture.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // "[YYYY-MM-DD][HH:MM:SS]" comes first: 22 bytes.
      out.push_back(line.size() > 22 ? line.substr(22) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace lumivane::testing
