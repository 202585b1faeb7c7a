#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/result.hpp"

namespace tk {

// A joinable thread with a chosen stack size and name.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was neither joined nor detached

  void join();
  void detach();
  bool joinable() const;

 private:
  friend Result<Thread> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// stack_size 0: the platform's default. The error text is the system's.
Result<Thread> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);
// A detached background thread with the default stack.
Status spawn_detached(std::string name, std::function<void()> body);

}  // namespace tk
