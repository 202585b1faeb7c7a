/*
 * Wraps POSIX threads. spawn_thread builds pthread attributes and passes a heap-allocated Start,
 * holding the name and body, to trampoline. It returns a Thread whose Impl records the id and
 * whether the thread can still be joined. trampoline takes ownership of Start and frees it.
 * Destroying or overwriting a joinable Thread detaches it, and join and detach both clear the
 * flag, so each acts at most once per thread.
 */
#include "toolkit/thread.hpp"

#include <pthread.h>

#include <cstring>

namespace tk {

struct Thread::Impl {
  pthread_t id{};
  bool joinable = false;
};

Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() { detach(); }

bool Thread::joinable() const { return impl_ && impl_->joinable; }

void Thread::join() {
  if (!joinable()) return;
  pthread_join(impl_->id, nullptr);
  impl_->joinable = false;
}

void Thread::detach() {
  if (!joinable()) return;
  pthread_detach(impl_->id);
  impl_->joinable = false;
}

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // The kernel keeps at most 15 characters.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

// A stack_size of 0 keeps the default stack size.
Result<Thread> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return make_error(std::strerror(e));
  if (stack_size != 0) {
    if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0) {
      pthread_attr_destroy(&attr);
      return make_error(std::strerror(e));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  Thread t;
  t.impl_ = std::make_unique<Thread::Impl>();
  // start keeps ownership until pthread_create succeeds, so a failed create frees it. After that,
  // trampoline frees it.
  int e = pthread_create(&t.impl_->id, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return make_error(std::strerror(e));
  start.release();  // owned by the thread now
  t.impl_->joinable = true;
  return t;
}

Status spawn_detached(std::string name, std::function<void()> body) {
  auto t = spawn_thread(std::move(name), 0, std::move(body));
  if (!t) return t.error();
  t->detach();
  return {};
}

}  // namespace tk
