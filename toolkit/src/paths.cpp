#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/services.hpp"

namespace tk::paths {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::filesystem::path("/");
}

}  // namespace

// $TMPDIR when it holds an absolute path, else /tmp; TMP, TEMP and TEMPDIR,
// which some libraries also read, are not looked at.
std::filesystem::path temp_dir() { return absolute_env("TMPDIR").value_or("/tmp"); }

std::filesystem::path config_dir(const std::string& identifier) {
  auto base = absolute_env("XDG_CONFIG_HOME").value_or(home_dir() / ".config");
  return base / identifier;
}

std::filesystem::path log_dir(const std::string& identifier) {
  auto base = absolute_env("XDG_STATE_HOME").value_or(home_dir() / ".local" / "state");
  return base / identifier / "logs";
}

std::filesystem::path cache_dir(const std::string& name) {
  auto base = absolute_env("XDG_CACHE_HOME").value_or(home_dir() / ".cache");
  return base / name;
}

namespace {

// A folder of this user that nobody else can put anything in.
bool private_to_us(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

std::string errno_text() { return std::strerror(errno); }

// The fallback under the temporary directory, which every user can write to:
// the name may be taken by a link, a file or another user's folder. Only a
// directory of ours, opened without following a link, is used, and it is
// made 0700 whatever the umask or an earlier run left.
Result<std::filesystem::path> private_runtime_dir() {
  auto dir = temp_dir() / ("toolkit-runtime-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + dir.string() + ": " + errno_text());
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(dir.string() + " is not a directory (or is a link): " + errno_text());
  struct stat st{};
  Status checked;
  if (::fstat(fd, &st) != 0) {
    checked = make_error("cannot read " + dir.string() + ": " + errno_text());
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    checked = make_error(dir.string() + " belongs to another user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    checked = make_error("cannot make " + dir.string() + " private: " + errno_text());
  }
  ::close(fd);
  if (!checked) return checked.error();
  return dir;
}

}  // namespace

Result<std::filesystem::path> runtime_dir() {
  // The session's folder, as long as only this user can write to it;
  // otherwise the private one (another user could plant sockets here).
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) {
    (void)::mkdir(dir->c_str(), 0700);
    struct stat st{};
    if (::stat(dir->c_str(), &st) == 0 && private_to_us(st)) return *dir;
  }
  return private_runtime_dir();
}

}  // namespace tk::paths
