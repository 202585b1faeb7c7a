#include "toolkit/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tk {

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as every lower one is open.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;  // nothing better to do this early
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace tk
