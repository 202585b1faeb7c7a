// Installation: the verified package becomes an executable in a fresh private
// folder and is started detached, in its own session with its standard
// streams on /dev/null, so that it outlives this process.
//
// The folder is "<package>-update-XXXXXX" in the temporary folder, or, where
// programs cannot start from there (a noexec mount), in the user's own cache
// folder. Its writer holds a lock on it for as long as it lives, and marks it
// "started" just before the installer starts: from then on the folder is the
// installer's. A folder that is neither locked nor marked was left by an
// install that failed or was killed, and the next start removes it.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fd_io.hpp"
#include "toolkit/app.hpp"
#include "toolkit/services.hpp"
#include "updater_session.hpp"
#include "user_files.hpp"

extern char** environ;

namespace tk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstaller = "installer";
constexpr const char* kStarted = "started";
constexpr std::string_view kSuffixPattern = "XXXXXX";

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

  PackageFolder(PackageFolder&& other) noexcept : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}
  PackageFolder& operator=(PackageFolder&&) = delete;
  ~PackageFolder() {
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

  Status mark_started() {
    const int fd = ::openat(fd_, kStarted, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("cannot mark the installer folder: " + errno_text(errno));
    ::close(fd);
    return {};
  }

  // Whatever it wrote, then the folder.
  void remove() {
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

Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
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

// Removes the abandoned package folders directly under the folder.
std::size_t remove_abandoned_in(const fs::path& base, const std::string& product) {
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return 0;
  const int list_fd = ::dup(base_fd);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(base_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_package_folder_name(entry->d_name, product)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  std::size_t removed = 0;
  for (const auto& name : names) {
    // A link, another user's folder, a folder a live writer holds, or one an
    // installer was started from: not ours to remove.
    const int fd = open_own_folder(base_fd, name.c_str());
    if (fd < 0) continue;
    struct stat marker{};
    const bool started = ::fstatat(fd, kStarted, &marker, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    if (!started && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(fd, kInstaller, 0);
      // Anything else inside was not written here: the folder then stays.
      if (::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    ::close(fd);
  }
  ::close(base_fd);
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
  // Marked only now: a process killed before this point leaves a folder that
  // the next start removes.
  Status started = folder->mark_started();
  if (started) {
    started = start_detached(folder->installer(),
                             installer_arguments(record.session->settings.install_mode, record.relaunch_after_install));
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
  const fs::path temp = paths::temp_dir();
  std::size_t removed = remove_abandoned_in(temp, session->product);
  const fs::path cache = paths::cache_dir(session->product);
  if (cache != temp) removed += remove_abandoned_in(cache, session->product);
  return removed;
}

}  // namespace tk
