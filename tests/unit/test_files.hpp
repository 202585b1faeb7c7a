#pragma once

// Whole-file reads and writes for tests on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace lumivane::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders as needed.
inline void write_file(const std::filesystem::path& p, const std::string& contents) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Opens the other end of a FIFO when the code under test has not got past it
// in time, so that a regression that blocks on the FIFO fails instead of
// hanging the suite. `had_to_unblock` tells whether it came to that.
class FifoUnblocker {
 public:
  FifoUnblocker(std::filesystem::path fifo, int other_end_flags, std::chrono::seconds patience = std::chrono::seconds(20))
      : thread_([this, fifo = std::move(fifo), other_end_flags, patience] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, patience, [this] { return done_; })) return;
          unblocked_ = true;
          int fd = ::open(fifo.c_str(), other_end_flags | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoUnblocker() { finish(); }
  FifoUnblocker(const FifoUnblocker&) = delete;
  FifoUnblocker& operator=(const FifoUnblocker&) = delete;

  // Call once the code under test has returned.
  bool had_to_unblock() {
    finish();
    return unblocked_;
  }

 private:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> unblocked_{false};
  std::thread thread_;
};

inline bool is_regular_file_not_link(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace lumivane::testing
