// A program with the single-instance service and the log facility after it,
// on the in-memory backend. As the first instance it prints "ready", then one
// JSON line per hand-over it receives, and runs until its standard input
// closes or a hand-over carries "--quit"; a hand-over carrying "--hold"
// keeps the callback (and so the launch) waiting for a line on its input. As a later launch it never gets
// past the build: the service ends it with code 0, or a fatal stop ends it.
//
// Environment: SI_IDENTIFIER, the application identifier (a default
// otherwise); XDG_RUNTIME_DIR and XDG_STATE_HOME as usual.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/app.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool stdin_closed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main() {
  auto backend = tk::testing::make_memory_backend();
  tk::testing::MemoryBackend* loop = backend.get();
  tk::AppBuilder builder(std::move(backend));

  bool quit = false;
  auto on_second_instance = [&quit](const tk::ApplicationHandle& app, std::vector<std::string> args, std::string cwd) {
    nlohmann::json line = {{"args", args}, {"cwd", cwd}, {"main_thread", app.is_main_thread()}};
    print_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    for (const auto& arg : args) {
      if (arg == "--quit") quit = true;
      // Holds the main thread until the test sends a line: the launch must wait for it.
      if (arg == "--hold") {
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        print_line("released");
      }
    }
  };
  if (auto s = builder.add_plugin(std::make_unique<tk::SingleInstanceService>(on_second_instance)); !s) return 3;
  tk::LogOptions log_options;
  log_options.to_stdout = false;  // stdout carries this program's own report
  if (auto s = builder.add_plugin(std::make_unique<tk::LogFacility>(log_options)); !s) return 3;

  tk::ApplicationContext context;
  const char* identifier = std::getenv("SI_IDENTIFIER");
  context.config.identifier = identifier != nullptr ? identifier : "test.toolkit.single-instance";
  context.package.package_name = "si-peer";

  auto app = builder.build(std::move(context));
  // As the program does: a failed build is a fatal stop.
  if (!app) tk::fatal("build failed: " + app.error().message);
  tk::log::info("si_peer", "first instance started, pid {}", ::getpid());
  print_line("ready");

  while (!quit && !stdin_closed()) {
    loop->pump_until([&quit] { return quit; }, std::chrono::milliseconds(100));
  }
  // The in-memory loop returns at once; run() then calls every service's on_exit.
  loop->end_loop();
  app->run();
  print_line("exited");
  return 0;
}
