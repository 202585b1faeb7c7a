// Installation: the verified package becomes an executable in a fresh private
// folder and is started detached, in its own session with its standard
// streams on /dev/null, so that it outlives this process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fd_io.hpp"
#include "toolkit/app.hpp"
#include "updater_session.hpp"

extern char** environ;

namespace tk {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::vector<std::string> installer_arguments(const std::string& mode, bool relaunch) {
  std::vector<std::string> args;
  if (mode == "quiet") args.emplace_back("--quiet");
  else if (mode == "passive") args.emplace_back("--passive");
  if (relaunch) args.emplace_back("--relaunch");
  return args;
}

// A new folder only this user can enter, holding the package as "installer".
Result<std::filesystem::path> write_package(const std::string& product, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (product + "-update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return make_error("cannot make a temporary folder: " + errno_text(errno));
  std::filesystem::path file = std::filesystem::path(pattern) / "installer";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return make_error("cannot write the installer: " + errno_text(errno));
  if (!io::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    const int e = errno;
    ::close(fd);
    return make_error("cannot write the installer: " + errno_text(e));
  }
  // The umask may have narrowed the mode; the owner must be able to run it.
  if (::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return make_error("cannot write the installer: " + errno_text(e));
  }
  if (::close(fd) != 0) return make_error("cannot write the installer: " + errno_text(errno));
  return file;
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error("cannot start the installer: " + errno_text(rc));
  return {};
}

}  // namespace

Status install_update(const ApplicationHandle& app, const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) {
  if (!record.session) return make_error("the update record has no updater session");
  if (bytes.empty()) return make_error("the update package is empty");
  auto file = write_package(record.session->product, bytes);
  if (!file) return file.error();
  app.run_exit_cleanup();
  if (auto s = start_detached(*file, installer_arguments(record.session->settings.install_mode,
                                                         record.relaunch_after_install));
      !s) {
    return s;
  }
  app.end_process(0);
  return {};
}

}  // namespace tk
