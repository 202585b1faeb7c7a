#pragma once

// Blocking writes to a file descriptor.

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace tk::io {

// Writes every byte, retrying after interruptions; false on an error.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tk::io
