#pragma once

// Internal: the hand-over between a second launch and the running instance,
// over a Unix-domain stream socket.
//
// Frame: the 4 bytes "TKSI", the payload length as a big-endian 32-bit
// number, the payload. A request's payload is the argument count, then each
// argument, then the working directory, each text as a big-endian 32-bit
// length and its bytes. The reply's payload is "handled".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/result.hpp"

namespace tk::single_instance {

inline constexpr std::string_view kMagic = "TKSI";
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMaxPayload = 1u << 20;  // 1 MiB
inline constexpr std::string_view kHandled = "handled";

struct HandOver {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const HandOver&) const = default;
};

std::string encode_frame(std::string_view payload);
std::string encode_request(const HandOver& hand_over);
std::string encode_reply();
// The payload length announced by a header; an error for a wrong magic or an oversized payload.
Result<std::uint32_t> decode_header(std::string_view header);
// An error for anything but exactly one well-formed request with at least one argument.
Result<HandOver> decode_request(std::string_view payload);

// Collects one request frame from its bytes as they arrive, so that a
// listener can serve many peers at once without waiting on any of them.
class FrameCollector {
 public:
  enum class State { NeedMore, Complete, Malformed };
  // How many more bytes the frame needs, as far as is known yet.
  std::size_t wanted() const;
  // Takes bytes up to the end of the frame (or of a malformed header) and
  // returns how many it took.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  const std::string& payload() const { return payload_; }  // once Complete
  const std::string& problem() const { return problem_; }  // once Malformed

 private:
  State state_ = State::NeedMore;
  std::string header_;
  std::optional<std::uint32_t> size_;
  std::string payload_;
  std::string problem_;
};

// This process's argument list from /proc/self/cmdline, and its working directory.
std::vector<std::string> own_command_line();
std::string current_directory();

// The effective user of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd);

using Clock = std::chrono::steady_clock;

// Reads or writes exactly this many bytes before the deadline; optionally
// gives up early when wake_fd becomes readable. False on end of stream,
// error, time-out or wake-up.
bool read_exact(int fd, std::string& out, std::size_t size, Clock::time_point deadline, int wake_fd = -1);
bool write_all(int fd, std::string_view data, Clock::time_point deadline, int wake_fd = -1);

enum class HandOverOutcome {
  NotListening,  // nothing accepts on the socket (absent, stale, or its backlog full)
  Handled,       // the running instance answered after handling it
  Unanswered,    // the request went out whole; no answer before the deadline
  Closed,        // the connection ended without an answer
};

// Connects to the socket and, once its listener is known to be this user's,
// sends the framed request and waits for the answer until the deadline.
// An error when the listener belongs to another user (nothing is sent).
Result<HandOverOutcome> hand_over(const std::filesystem::path& socket, const std::string& request,
                                  Clock::time_point deadline);

// A sockaddr_un path must fit in its fixed buffer.
bool fits_socket_address(const std::filesystem::path& path);

}  // namespace tk::single_instance
