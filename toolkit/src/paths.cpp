#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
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

std::filesystem::path temp_root() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

}  // namespace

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

std::filesystem::path runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir;
  // No session runtime folder: a per-user one under the temporary directory.
  // Created 0700 here; its ownership is checked by whoever puts sockets in it.
  auto dir = temp_root() / ("toolkit-runtime-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the umask took away
  } else if (errno == EEXIST) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 0077) != 0) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  return dir;
}

}  // namespace tk::paths
