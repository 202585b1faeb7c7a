/*
 * Encodes and decodes hand-over frames and moves them over a Unix-domain stream socket. A second
 * launch builds its request from own_command_line and current_directory and frames it with
 * encode_request. hand_over then connects, checks the listener's uid, writes the request and waits
 * for the framed reply. The listener feeds the bytes it receives to a FrameCollector, which checks
 * the header through decode_header before taking any payload; decode_request then unpacks the
 * payload. All socket I/O is non-blocking: read_exact and write_all poll on EAGAIN until the
 * deadline or a wake-up.
 */
#include "single_instance_protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tk::single_instance {
namespace {

// Writes the most significant byte first, so 300 becomes the bytes 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The caller must supply at least four bytes. The cast through unsigned char keeps bytes above
// 0x7f from sign-extending before the shift.
std::uint32_t get_u32(std::string_view in) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Reads the next length-prefixed text from the cursor, or fails.
bool take_text(std::string_view& cursor, std::string& out) {
  // On failure the cursor may already have lost its length field, so callers give up on the whole
  // payload.
  if (cursor.size() < 4) return false;
  std::uint32_t size = get_u32(cursor);
  cursor.remove_prefix(4);
  if (size > cursor.size()) return false;
  out.assign(cursor.substr(0, size));
  cursor.remove_prefix(size);
  return true;
}

// A file that cannot be opened, or a read error, yields whatever was read so far, which may be
// nothing.
std::string read_whole_file(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Milliseconds left before the deadline, for poll().
int remaining_ms(Clock::time_point deadline) {
  // Rounds up, so a deadline 0.3 ms away still gives poll a 1 ms wait. A deadline already passed
  // gives 0, and anything above INT_MAX is capped.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for the events; false on time-out, wake-up or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return false;
    // Hang-up and error count as ready, so the next recv or send reports the end of stream or the
    // errno itself.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace

std::string encode_frame(std::string_view payload) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The arguments "app" and "-x" with the directory "/tmp" give a payload of 4 + (4+3) + (4+2) +
// (4+4) = 25 bytes before framing.
std::string encode_request(const HandOver& hand_over) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(hand_over.args.size()));
  for (const auto& arg : hand_over.args) {
    put_u32(payload, static_cast<std::uint32_t>(arg.size()));
    payload += arg;
  }
  put_u32(payload, static_cast<std::uint32_t>(hand_over.cwd.size()));
  payload += hand_over.cwd;
  return encode_frame(payload);
}

std::string encode_reply() { return encode_frame(kHandled); }

Result<std::uint32_t> decode_header(std::string_view header) {
  if (header.size() != kHeaderSize || header.substr(0, 4) != kMagic) return make_error("not a hand-over frame");
  // header is exactly eight bytes here, so the length field is its last four.
  std::uint32_t size = get_u32(header.substr(4));
  if (size > kMaxPayload) return make_error("frame of " + std::to_string(size) + " bytes is over the limit");
  return size;
}

Result<HandOver> decode_request(std::string_view payload) {
  if (payload.size() < 4) return make_error("truncated request");
  std::uint32_t count = get_u32(payload);
  payload.remove_prefix(4);
  // Each argument takes at least its 4-byte length, and the directory follows.
  if (count == 0) return make_error("request without a program path");
  // Bounds the count before resize, so a huge announced count cannot allocate that many strings:
  // 12 remaining bytes allow at most 3 arguments.
  if (count > payload.size() / 4) return make_error("argument count beyond the request's size");
  HandOver out;
  out.args.resize(count);
  for (auto& arg : out.args) {
    if (!take_text(payload, arg)) return make_error("truncated argument");
  }
  if (!take_text(payload, out.cwd)) return make_error("truncated working directory");
  if (!payload.empty()) return make_error("trailing bytes after the request");
  return out;
}

std::size_t FrameCollector::wanted() const {
  if (state_ != State::NeedMore) return 0;
  // Before the header is whole, the need is the rest of the header; after that, the rest of the
  // announced payload. Complete and Malformed want 0, which ends read_from's loop.
  if (!size_) return kHeaderSize - header_.size();
  return *size_ - payload_.size();
}

std::size_t FrameCollector::feed(std::string_view bytes) {
  const std::size_t offered = bytes.size();
  while (state_ == State::NeedMore && !bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), wanted());
    (size_ ? payload_ : header_).append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The header is checked as soon as its eighth byte arrives, before any payload is buffered, so
    // an oversized length is refused without reserving memory.
    if (!size_ && header_.size() == kHeaderSize) {
      auto size = decode_header(header_);
      if (!size) {
        problem_ = size.error().message;
        state_ = State::Malformed;
        break;
      }
      size_ = *size;
      payload_.reserve(*size);
    }
    // A zero-length payload completes with its header. Example: feeding 5 bytes leaves wanted() at
    // 3. A later 12-byte feed for a frame announcing 7 takes 3 bytes of header and 7 of payload,
    // returns 10 and leaves 2 bytes for the caller.
    if (size_ && payload_.size() == *size_) state_ = State::Complete;
  }
  return offered - bytes.size();
}

std::vector<std::string> own_command_line() {
  std::string raw = read_whole_file("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // NUL separates the arguments. A trailing NUL adds no empty entry, but two NULs in a row keep
  // one: "a\0\0b\0" gives "a", "" and "b".
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) {
    // Started with an empty argv: the program path still comes first.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, an empty entry still goes in, so the count sent is never zero.
    args.push_back(ec ? std::string() : exe.string());
  }
  return args;
}

std::string current_directory() {
  // Starts at PATH_MAX and doubles only on ERANGE. Any other getcwd failure yields an empty
  // string.
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool read_exact(int fd, std::string& out, std::size_t size, Clock::time_point deadline, int wake_fd) {
  out.clear();
  out.reserve(size);
  char buffer[16384];
  while (out.size() < size) {
    std::size_t want = std::min(sizeof buffer, size - out.size());
    // Receives first and polls only after EAGAIN, so data already buffered costs no poll. Each
    // read is capped at what is still missing, so later bytes stay in the socket.
    ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(fd, POLLIN, deadline, wake_fd)) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline, int wake_fd) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(fd, POLLOUT, deadline, wake_fd)) return false;
  }
  return true;
}

bool fits_socket_address(const std::filesystem::path& path) {
  // Strictly shorter, so the terminating NUL still fits in the zeroed sun_path after memcpy.
  return !path.empty() && path.native().size() < sizeof(sockaddr_un::sun_path);
}

Result<HandOverOutcome> hand_over(const std::filesystem::path& socket, const std::string& request,
                                  Clock::time_point deadline) {
  if (!fits_socket_address(socket)) return make_error("socket path too long: " + socket.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(std::string("cannot create a socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  // Every connect failure counts as NotListening, and the caller answers that by trying the lock
  // again.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Unix sockets connect at once or not at all; EAGAIN is a full backlog.
    return HandOverOutcome::NotListening;
  }
  auto uid = peer_uid(fd);
  if (!uid) return make_error("cannot tell who listens on " + socket.string());
  if (*uid != ::geteuid()) {
    return make_error("the socket " + socket.string() + " is held by another user (uid " + std::to_string(*uid) + ")");
  }
  // The uid check above comes before this write, so nothing reaches another user's listener.
  if (!write_all(fd, request, deadline)) return HandOverOutcome::Closed;

  std::string header;
  if (!read_exact(fd, header, kHeaderSize, deadline)) {
    // Running out of time while waiting for the header means Unanswered, because the request was
    // already written whole. An earlier end of stream means Closed.
    return Clock::now() >= deadline ? HandOverOutcome::Unanswered : HandOverOutcome::Closed;
  }
  auto size = decode_header(header);
  std::string reply;
  // Only the exact 7-byte kHandled payload counts. A well-formed frame with anything else inside
  // is also Closed.
  if (!size || *size != kHandled.size() || !read_exact(fd, reply, *size, deadline) || reply != kHandled) {
    return HandOverOutcome::Closed;
  }
  return HandOverOutcome::Handled;
}

}  // namespace tk::single_instance
