// Installation: the verified package becomes an executable in a fresh private
// folder and is started detached, in its own session with its standard
// streams on /dev/null, so that it outlives this process.
//
// The folder is "<package>-update-XXXXXX" in the temporary folder, or, where
// programs cannot start from there (a noexec mount), in the user's own cache
// folder. Its writer holds a lock on it for as long as it lives, and marks it
// "started" just before the installer starts; the installer's identity (pid,
// start time, boot, pid namespace) is written into the mark before it runs
// anything, and from then on the folder is the installer's while that process
// lives. A folder that is neither locked nor held by a live installer was left
// by an install that failed, was killed, or has ended, and the next start
// removes it. Where the identity cannot be read (a sandbox whose /proc is its
// parent's), the installer still starts, the mark says so, and the folder
// stays: nothing could later tell when that installer has ended.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fd_io.hpp"
#include "installer_identity.hpp"
#include "toolkit/app.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "updater_session.hpp"
#include "user_files.hpp"

extern char** environ;

namespace tk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "toolkit::updater";
constexpr const char* kInstaller = "installer";
constexpr const char* kStarted = "started";
constexpr std::string_view kSuffixPattern = "XXXXXX";
// The mark holds one short line; anything longer was not written here.
constexpr std::size_t kMarkCap = 256;

std::string errno_text(int e) { return std::strerror(e); }

// One install or clean-up at a time in this process: a clean-up never sees a
// folder between its creation and its lock.
std::mutex& folders_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string folder_prefix(const std::string& product) { return product + "-update-"; }

bool is_package_folder_name(std::string_view name, const std::string& product) {
  const std::string prefix = folder_prefix(product);
  if (name.size() != prefix.size() + kSuffixPattern.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// False on a file system mounted noexec.
bool mount_allows_exec(const fs::path& dir) {
  struct statvfs v{};
  return ::statvfs(dir.c_str(), &v) != 0 || (v.f_flag & ST_NOEXEC) == 0;
}

// Opens a folder found at the path: not through a link, and only one of ours.
int open_own_folder(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The user's own folder for packages that cannot start from the temporary
// folder: <cache>/<package>, a real folder of this user, 0700.
Result<fs::path> private_cache_base(const std::string& product) {
  const fs::path dir = paths::cache_dir(product);
  if (auto s = user_files::make_private_dirs(dir); !s) return s.error();
  const int fd = open_own_folder(AT_FDCWD, dir.c_str());
  if (fd < 0) return make_error(dir.string() + " is not a folder of this user");
  struct stat st{};
  const bool narrow = ::fstat(fd, &st) == 0 && ((st.st_mode & 0077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!narrow) return make_error("cannot make " + dir.string() + " private");
  return dir;
}

// A fresh folder holding the package as "installer", locked while this
// process lives.
class PackageFolder {
 public:
  static Result<PackageFolder> create(const fs::path& base, const std::string& product) {
    std::string pattern = (base / (folder_prefix(product) + std::string(kSuffixPattern))).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return make_error("cannot make a folder in " + base.string() + ": " + errno_text(errno));
    }
    PackageFolder folder;
    folder.dir_ = pattern;
    folder.fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // 0700 whatever the umask took away.
    if (folder.fd_ < 0 || ::fchmod(folder.fd_, 0700) != 0 || ::flock(folder.fd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      folder.remove();
      return make_error("cannot prepare " + pattern + ": " + errno_text(e));
    }
    return folder;
  }

  PackageFolder(PackageFolder&& other) noexcept
      : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)), mark_fd_(std::exchange(other.mark_fd_, -1)) {}
  PackageFolder& operator=(PackageFolder&&) = delete;
  ~PackageFolder() {
    if (mark_fd_ >= 0) ::close(mark_fd_);
    if (fd_ >= 0) ::close(fd_);
  }

  fs::path installer() const { return dir_ / kInstaller; }

  Status write(const std::vector<std::uint8_t>& bytes) {
    const int fd = ::openat(fd_, kInstaller, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return make_error("cannot write the installer: " + errno_text(errno));
    bool written = io::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The umask may have narrowed the mode; the owner must be able to run it.
    written = written && ::fchmod(fd, 0700) == 0 && ::fsync(fd) == 0;
    const int e = errno;
    if (::close(fd) != 0 && written) return make_error("cannot write the installer: " + errno_text(errno));
    if (!written) return make_error("cannot write the installer: " + errno_text(e));
    return {};
  }

  // The kernel's answer on running it: its mode, and EACCES on a noexec mount.
  Status check_executable() const {
    if (::faccessat(fd_, kInstaller, X_OK, 0) != 0) {
      return make_error(dir_.string() + ": " + errno_text(errno));
    }
    return {};
  }

  // An empty mark: a folder left so was never run from.
  Status mark_started() {
    mark_fd_ = ::openat(fd_, kStarted, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark_fd_ < 0) return make_error("cannot mark the installer folder: " + errno_text(errno));
    return {};
  }

  // What is known of the installer, in the mark on disk before it runs.
  Status record(std::string_view mark) {
    const bool written = io::write_all(mark_fd_, mark) && ::fsync(mark_fd_) == 0;
    const int e = errno;
    const bool closed = ::close(std::exchange(mark_fd_, -1)) == 0;
    if (!written) return make_error("cannot mark the installer folder: " + errno_text(e));
    if (!closed) return make_error("cannot mark the installer folder: " + errno_text(errno));
    return {};
  }

  // Whatever it wrote, then the folder.
  void remove() {
    if (mark_fd_ >= 0) ::close(std::exchange(mark_fd_, -1));
    if (fd_ >= 0) {
      ::unlinkat(fd_, kStarted, 0);
      ::unlinkat(fd_, kInstaller, 0);
      ::close(fd_);
      fd_ = -1;
    }
    ::rmdir(dir_.c_str());
  }

 private:
  PackageFolder() = default;
  fs::path dir_;
  int fd_ = -1;
  int mark_fd_ = -1;
};

// The package written where it can be started: the temporary folder, else
// the private cache folder. Known before the application's clean-up runs.
Result<PackageFolder> write_runnable_package(const std::string& product, const std::vector<std::uint8_t>& bytes) {
  // In order; the cache folder is made only when the temporary folder will not do.
  const std::function<Result<fs::path>()> candidates[] = {
      [] { return Result<fs::path>(paths::temp_dir()); },
      [&product]() -> Result<fs::path> {
        auto base = private_cache_base(product);
        if (!base) return make_error("the cache: " + base.error().message);
        return base;
      },
  };
  std::vector<std::string> refused;
  for (const auto& candidate : candidates) {
    auto base = candidate();
    if (!base) {
      refused.push_back(base.error().message);
      continue;
    }
    if (!mount_allows_exec(*base)) {
      refused.push_back(base->string() + " (mounted noexec)");
      continue;
    }
    auto folder = PackageFolder::create(*base, product);
    if (!folder) return folder.error();
    if (auto s = folder->write(bytes); !s) {
      folder->remove();
      return s.error();
    }
    if (auto s = folder->check_executable(); !s) {
      folder->remove();
      refused.push_back(s.error().message);
      continue;
    }
    return std::move(*folder);
  }
  std::string reasons;
  for (const auto& reason : refused) reasons += (reasons.empty() ? "" : ", nor from ") + reason;
  return make_error("cannot start the installer from " + reasons);
}

std::vector<std::string> installer_arguments(const std::string& mode, bool relaunch) {
  std::vector<std::string> args;
  if (mode == "quiet") args.emplace_back("--quiet");
  else if (mode == "passive") args.emplace_back("--passive");
  if (relaunch) args.emplace_back("--relaunch");
  return args;
}

// A descriptor above the standard streams, which the child replaces.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The child between fork and exec: async-signal-safe calls only. It runs
// nothing until the parent says so, once the installer's identity is in the
// mark; a parent gone before that (end of file) leaves nothing running.
[[noreturn]] void run_installer_child(int go, int report, const char* path, char* const* argv) {
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
  ::setsid();
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  if (in > 2) ::close(in);
  if (out > 2) ::close(out);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(go, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::execve(path, argv, environ);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the installer detached, in a session of its own with its standard
// streams on /dev/null, once what is known of it is in the folder's mark.
Status start_detached(PackageFolder& folder, const std::vector<std::string>& args, const ProcessTable& processes) {
  std::string path = folder.installer().string();
  std::vector<std::string> copies = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The go-ahead goes through a socket (a child already gone is then an
  // error, not a SIGPIPE); a failed exec comes back through a pipe that a
  // successful one closes.
  int go[2] = {-1, -1};
  int report[2] = {-1, -1};
  const bool made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) == 0 && ::pipe2(report, O_CLOEXEC) == 0;
  for (int* fd : {&go[0], &go[1], &report[0], &report[1]}) *fd = above_standard_streams(*fd);
  const int made_errno = errno;
  auto close_all = [&] {
    for (int* fd : {&go[0], &go[1], &report[0], &report[1]}) {
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
  };
  if (!made || go[0] < 0 || go[1] < 0 || report[0] < 0 || report[1] < 0) {
    close_all();
    return make_error("cannot start the installer: " + errno_text(made_errno));
  }

  // No handler of this process may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[0]);
    ::close(report[0]);
    run_installer_child(go[1], report[1], path.c_str(), argv.data());
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(std::exchange(go[1], -1));
  ::close(std::exchange(report[1], -1));
  if (pid < 0) {
    close_all();
    return make_error("cannot start the installer: " + errno_text(fork_errno));
  }

  // The identity serves only a later start's clean-up: without it the
  // installer still runs, and its folder stays.
  const auto id = installer::identify_child(pid, ::getpid(), processes);
  Status recorded = folder.record(id ? installer::identified_mark(*id) : installer::unidentified_mark(pid));
  const char byte = 1;
  if (recorded && ::send(go[0], &byte, 1, MSG_NOSIGNAL) != 1) {
    recorded = make_error("cannot start the installer: " + errno_text(errno));
  }
  ::close(std::exchange(go[0], -1));
  if (!recorded) {
    close_all();
    reap(pid);
    return recorded;
  }
  int exec_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close_all();
  if (n == 0) return {};  // the exec closed the pipe: the installer runs
  reap(pid);
  return make_error("cannot start the installer: " + errno_text(n == sizeof exec_errno ? exec_errno : EIO));
}

enum class Fate { Remove, Stay, StayAndReport };

// Whether the folder's installer is done with it: it never ran (no mark, or
// an empty one) or it has ended. A mark that is not a small regular file of
// this user, or that holds anything this program does not write, was not
// written here: the folder is then left alone. So is the folder of an
// installer that could not be identified, reported once.
Fate fate_of(const std::optional<installer::Mark>& mark, const ProcessTable& processes) {
  if (!mark) return Fate::Stay;
  switch (mark->kind) {
    case installer::Mark::Kind::NeverRan:
      return Fate::Remove;  // marked, then ended before its installer ran
    case installer::Mark::Kind::Unidentified:
      return mark->reported ? Fate::Stay : Fate::StayAndReport;
    case installer::Mark::Kind::Identified:
      break;
  }
  return installer::liveness_of(mark->identity, processes) == installer::Liveness::Ended ? Fate::Remove : Fate::Stay;
}

// The folder's mark; no mark at all reads as one that was never written to.
std::optional<installer::Mark> read_mark(int folder_fd) {
  const auto text = user_files::read_own_regular_file_at(folder_fd, kStarted, kMarkCap);
  if (!text) return std::nullopt;
  return *text ? installer::parse_mark(**text) : installer::Mark{};
}

// Logs that the folder of an installer that could not be identified stays,
// and notes it in the mark so that later starts do not log it again.
void report_unidentified(int folder_fd, const fs::path& folder, pid_t pid) {
  log::warn(kTarget, "dossier de mise à jour laissé en place, son installateur (pid {}) ne pouvait pas être identifié: {}",
            pid, log::untrusted(folder.string()));
  const int fd = ::openat(folder_fd, kStarted, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      io::write_all(fd, installer::kReportedLine)) {
    ::fsync(fd);
  }
  ::close(fd);
}

// Whether the folder holds nothing but what an install writes.
bool holds_only_ours(int folder_fd) {
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  bool ours = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != kInstaller && name != kStarted) ours = false;
  }
  ::closedir(listing);
  return ours;
}

// Removes the package folders directly under the open folder whose
// installer is done with them.
std::size_t remove_abandoned_in(int base_fd, const fs::path& base, const std::string& product,
                                const ProcessTable& processes) {
  const int list_fd = ::dup(base_fd);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_package_folder_name(entry->d_name, product)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  std::size_t removed = 0;
  for (const auto& name : names) {
    // A link, another user's folder, a folder a live writer holds, one with
    // anything inside that an install did not write, or one an installer
    // still runs from: not ours to remove.
    const int fd = open_own_folder(base_fd, name.c_str());
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && holds_only_ours(fd)) {
      const auto mark = read_mark(fd);
      switch (fate_of(mark, processes)) {
        case Fate::Remove:
          ::unlinkat(fd, kStarted, 0);
          ::unlinkat(fd, kInstaller, 0);
          if (::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
          break;
        case Fate::StayAndReport:
          report_unidentified(fd, base / name, mark->identity.pid);
          break;
        case Fate::Stay:
          break;
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace

Status install_update(const ApplicationHandle& app, const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) {
  if (!record.session) return make_error("the update record has no updater session");
  if (bytes.empty()) return make_error("the update package is empty");
  std::lock_guard lock(folders_mutex());
  auto folder = write_runnable_package(record.session->product, bytes);
  if (!folder) return folder.error();
  app.run_exit_cleanup();
  // Marked only now: a process killed before what is known of the installer
  // is in the mark leaves a folder that the next start removes.
  Status started = folder->mark_started();
  if (started) {
    started = start_detached(*folder,
                             installer_arguments(record.session->settings.install_mode, record.relaunch_after_install),
                             *record.session->processes);
  }
  if (!started) {
    folder->remove();
    return started;
  }
  app.end_process(0);
  return {};
}

std::size_t remove_abandoned_packages(const ApplicationHandle& app) {
  const auto* service = app.plugin<UpdaterService>();
  const auto session = service ? service->session() : nullptr;
  if (!session) return 0;
  std::lock_guard lock(folders_mutex());
  const auto& processes = *session->processes;
  std::size_t removed = 0;
  // The temporary folder is wherever TMPDIR points, a link included.
  const fs::path temp = paths::temp_dir();
  if (const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    removed += remove_abandoned_in(fd, temp, session->product, processes);
    ::close(fd);
  }
  // The cache folder is the program's own, as the install takes it: never
  // through a link, never another user's.
  const fs::path cache = paths::cache_dir(session->product);
  if (cache == temp) return removed;
  if (const int fd = open_own_folder(AT_FDCWD, cache.c_str()); fd >= 0) {
    removed += remove_abandoned_in(fd, cache, session->product, processes);
    ::close(fd);
  }
  return removed;
}

}  // namespace tk
