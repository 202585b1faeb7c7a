#pragma once

// The application's asynchronous runtime: a small multi-threaded Asio pool
// that lives as long as the process. Tasks are C++20 coroutines; nothing
// waits for them, and the pool drops the ones still pending at exit.

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace lumivane::lib {

asio::thread_pool& async_runtime();
// Hands the task to the runtime and returns at once.
void spawn_async_task(std::function<asio::awaitable<void>()> task);

}  // namespace lumivane::lib
