#include "user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tk::user_files {
namespace {

std::string errno_text() { return std::strerror(errno); }

Error file_error(const std::string& what, const std::filesystem::path& file) {
  return make_error(what + " " + file.string() + ": " + errno_text());
}

}  // namespace

Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken away bits we need (0200 or 0100).
      if (::chmod(prefix.c_str(), 0700) != 0) return file_error("cannot set the mode of", prefix);
      continue;
    }
    if (errno != EEXIST) return file_error("cannot create", prefix);
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) return file_error("cannot read", prefix);
    if (!S_ISDIR(st.st_mode)) return make_error(prefix.string() + " is not a folder");
  }
  return {};
}

namespace {

// `file` relative to `dir_fd` (AT_FDCWD: as a path); with `own_only`, a file
// of another user is refused too.
Result<std::optional<std::string>> read_regular(int dir_fd, const std::filesystem::path& file, std::size_t cap,
                                                bool own_only) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
  int fd = ::openat(dir_fd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return make_error(file.string() + " is a symbolic link");
    return file_error("cannot open", file);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return file_error("cannot read", file);
  if (!S_ISREG(st.st_mode)) return make_error(file.string() + " is not a regular file");
  if (own_only && st.st_uid != ::geteuid()) return make_error(file.string() + " belongs to another user");
  const std::string too_large = file.string() + " is larger than " + std::to_string(cap) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > cap) return make_error(too_large);

  // The size may grow while we read: stop one byte past the cap.
  std::string text;
  char buffer[8192];
  while (text.size() <= cap) {
    const std::size_t want = std::min(sizeof buffer, cap + 1 - text.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return file_error("cannot read", file);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > cap) return make_error(too_large);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t cap) {
  return read_regular(AT_FDCWD, file, cap, false);
}

Result<std::optional<std::string>> read_own_regular_file_at(int dir_fd, const char* name, std::size_t cap) {
  return read_regular(dir_fd, name, cap, true);
}

Result<int> create_fresh_for_append(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return make_error(file.string() + " is a folder");
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return file_error("cannot remove", file);
    }
    // O_EXCL: whatever appears at the path between the unlink and here is
    // never opened, a link included.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return file_error("cannot create", file);
  }
  return make_error("cannot create " + file.string() + ": something else keeps appearing there");
}

Result<int> open_regular_for_append(const std::filesystem::path& file, bool& replaced) {
  replaced = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      Error e = file_error("cannot read", file);
      ::close(fd);
      return e;
    }
    if (S_ISREG(st.st_mode)) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  } else if (errno != ELOOP && errno != ENXIO) {
    // ELOOP: a link; ENXIO: a FIFO that nobody reads. Anything else is a real failure.
    return file_error("cannot open", file);
  }
  auto fresh = create_fresh_for_append(file);
  if (fresh) replaced = true;
  return fresh;
}

}  // namespace tk::user_files
