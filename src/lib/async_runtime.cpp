#include "lib/async_runtime.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "toolkit/log.hpp"

namespace lumivane::lib {

asio::thread_pool& async_runtime() {
  static asio::thread_pool pool(2);
  return pool;
}

void spawn_async_task(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(
      async_runtime(), [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
      [](const std::exception_ptr& error) {
        // A task's own failures are values; an exception here is a bug, kept off the other tasks.
        if (error) tk::log::warn("lumivane_desktop_lib", "tâche asynchrone interrompue par une exception");
      });
}

}  // namespace lumivane::lib
