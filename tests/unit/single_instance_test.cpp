/*
 * Tests a single-instance launcher end to end by running a peer program as child processes, and
 * unit-tests its frame protocol and its runtime and temporary directory lookup. Process forks and
 * execs the peer with pipes on its standard input and output. SingleInstanceTest points
 * XDG_RUNTIME_DIR, XDG_STATE_HOME and SI_IDENTIFIER at a fresh directory so that each test's
 * socket and log are its own. The tests expect a first instance to print "ready" and then one JSON
 * line for each hand-over it receives, while a later launch hands over its arguments and directory
 * and exits 0. The parameterized fixtures set or unset environment variables through ScopedEnv for
 * one test, then compare what tk::paths returns with the expected folder.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scoped_env.hpp"
#include "test_files.hpp"
#include "single_instance_protocol.hpp"
#include "toolkit/services.hpp"

namespace fs = std::filesystem;
namespace si = tk::single_instance;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using lumivane::testing::read_file;
using lumivane::testing::ScopedEnv;

// Built from the build directory macro; SetUp asserts that it exists, so a missing peer fails
// every fixture test at once.
const std::string kPeer = std::string(LUMIVANE_BINARY_DIR) + "/tests/single_instance_peer";
constexpr const char* kIdentifier = "test.toolkit.si";
// The uid and gid that the root-only tests give a forked child, so that it acts as a different
// user from the test.
constexpr uid_t kNobody = 65534;


// A child process with pipes on its standard input and output.
class Process {
 public:
  // With merge_stderr, its standard error goes to the same pipe as its output.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& cwd,
          bool merge_stderr = false) {
    // The pipes are O_CLOEXEC so no stray copies reach the exec'd program; the dup2 copies onto
    // the standard descriptors do not keep that flag, so they survive exec.
    int in[2];
    int out[2];
    // On a failed pipe the constructor returns with pid_ still -1, which started() reports as
    // false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (merge_stderr) ::dup2(out[1], STDERR_FILENO);
      // The environment is changed only in the child after fork, so the test process keeps its
      // own; the third argument overwrites any inherited value.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // Distinct exit codes, 126 for a directory that cannot be entered and 127 for a failed exec,
      // let a test tell either from the peer's own codes.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      // execv takes non-const char pointers; the strings in argv outlive the call, which does not
      // return on success.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the child's input and the read end of its output;
    // closing the other ends lets read return 0 once the child has closed its output.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Closing stdin first lets a child that reads it see end of input; the child is killed and
  // reaped only when no status is cached, since a reaped pid may already belong to another
  // process.
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of its output, or nothing when none comes in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole call, so several partial reads cannot stretch the wait past
    // the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A whole line may already be buffered from an earlier read, so the buffer is checked before
      // any poll.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // The newline is dropped; bytes after it stay in buffer_ for the next call.
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      // A poll that times out or is interrupted loops back, and the deadline check then decides
      // whether to give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // 0 means every writer of the pipe has gone; the unterminated tail stays in buffer_.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything it wrote until it closed its output.
  std::string rest_of_output(std::chrono::milliseconds timeout = 20s) {
    std::string all;
    while (auto line = read_line(timeout)) all += *line + "\n";
    return all + buffer_;
  }

  // How it ended, as waitpid tells it, or nothing when it has not ended in time.
  std::optional<int> raw_status(std::chrono::milliseconds timeout = 20s) {
    (void)wait(timeout);
    // Unlike wait, this also reports an end by signal, since it returns the raw waitpid status.
    return status_;
  }

  // Its exit code, or nothing when it has not ended in time (or was killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
    // Polls waitpid without blocking every 5 ms; once the child is reaped, status_ caches the
    // result so later calls do not call waitpid again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // A poll on zero descriptors serves as a 5 ms sleep.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
    // An end by signal gives nothing, the same as a timeout; raw_status tells the two apart.
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  void write_line(const std::string& line) {
    const std::string data = line + "\n";
    // An ASSERT in a void helper returns only from the helper, so the test goes on after a short
    // write.
    ASSERT_EQ(::write(stdin_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The child sees end of input; -1 stops the destructor closing the descriptor twice.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Blocks until the child is reaped and caches the status, so the destructor does not signal it
  // again.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  bool started() const { return pid_ > 0; }

 private:
  // -1 until a fork succeeds.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Bytes read past the last newline handed out.
  std::string buffer_;
  // Set once the child is reaped; from then on it is never waited for again.
  std::optional<int> status_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so a socket, lock or log from one test never reaches the
  // next.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPeer)) << kPeer;
    char pattern[] = "/tmp/tk-si-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runtime_ = dir_ / "run";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    fs::create_directory(dir_ / "cwd");
    env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"SI_IDENTIFIER", kIdentifier}};
    // Where the tests expect the instance's socket: the identifier followed by "-si.sock" in the
    // runtime folder.
    socket_ = runtime_ / (std::string(kIdentifier) + "-si.sock");
    // Where the tests expect the peer's log, under XDG_STATE_HOME and the identifier.
    log_ = dir_ / "state" / kIdentifier / "logs" / "si-peer.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The peer path becomes argv[0]; an empty cwd means dir_.
  std::unique_ptr<Process> launch(std::vector<std::string> args = {}, const fs::path& cwd = {},
                                  bool merge_stderr = false) {
    args.insert(args.begin(), kPeer);
    return std::make_unique<Process>(args, env_, cwd.empty() ? dir_ : cwd, merge_stderr);
  }

  // Starts a first instance and waits until it serves.
  std::unique_ptr<Process> start_first() {
    auto first = launch();
    // value_or makes a missing line show as "<nothing>" in the failure message.
    auto line = first->read_line();
    EXPECT_EQ(line.value_or("<nothing>"), "ready");
    return first;
  }

  // A hand-over line printed by a first instance.
  static json hand_over_of(Process& first) {
    auto line = first.read_line();
    if (!line) return json();
    return json::parse(*line, nullptr, false);
  }

  fs::path dir_;
  fs::path runtime_;
  fs::path socket_;
  fs::path log_;
  std::map<std::string, std::string> env_;
};

TEST_F(SingleInstanceTest, second_launch_hands_over_its_arguments_and_directory_and_exits_zero) {
  auto first = start_first();
  // The arguments include an empty string, spaces and non-ASCII text, so the hand-over must carry
  // them byte for byte.
  const std::vector<std::string> args = {"lumivane://auth?code=abc&state=xyz", "a file name with spaces", "", "é→ü"};
  auto second = launch(args, dir_ / "cwd");
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(second->rest_of_output(), "");

  json received = hand_over_of(*first);
  std::vector<std::string> expected = args;
  // The received arguments start with the second launch's program path.
  expected.insert(expected.begin(), kPeer);
  EXPECT_EQ(received["args"], json(expected));
  EXPECT_EQ(received["cwd"], (dir_ / "cwd").string());
  // The first instance's callback is expected to have run on its main thread.
  EXPECT_EQ(received["main_thread"], true);
}

TEST_F(SingleInstanceTest, the_launch_ends_only_after_the_callback_has_returned) {
  auto first = start_first();
  // With --hold the first instance's callback waits for "go" on its standard input.
  auto second = launch({"--hold"});
  // The callback has started and is held on the first instance's main thread.
  EXPECT_FALSE(hand_over_of(*first).is_null());
  // While the callback is held, the second launch must still be running after 500 ms.
  EXPECT_EQ(second->wait(500ms), std::nullopt);
  first->write_line("go");
  EXPECT_EQ(first->read_line(), "released");
  EXPECT_EQ(second->wait(), 0);
}

TEST_F(SingleInstanceTest, a_second_launch_does_not_write_to_the_log_file) {
  auto first = start_first();
  // Read once the first instance has logged its start; a handed-over launch must leave the file
  // byte for byte the same.
  const std::string before = read_file(log_);
  ASSERT_NE(before.find("first instance started"), std::string::npos);
  auto second = launch({"--again"});
  EXPECT_EQ(second->wait(), 0);
  ASSERT_FALSE(hand_over_of(*first).is_null());
  EXPECT_EQ(read_file(log_), before);
}

TEST_F(SingleInstanceTest, a_stale_socket_does_not_block_the_next_start) {
  // Left by a listener that went away without removing it.
  {
    // Binding and closing leaves a socket file with no listener behind it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = start_first();
  // Left by an instance that crashed.
  first->kill();
  // Checked so that the second start really faces a leftover socket.
  ASSERT_TRUE(fs::exists(socket_));
  auto again = start_first();
  auto second = launch({"after-crash"});
  EXPECT_EQ(second->wait(), 0);
  // Index 1, because index 0 is the program path.
  EXPECT_EQ(hand_over_of(*again)["args"][1], "after-crash");
}

TEST_F(SingleInstanceTest, simultaneous_launches_elect_exactly_one_instance) {
  std::vector<std::unique_ptr<Process>> launches;
  // Four launches race for the same socket.
  for (int i = 0; i < 4; ++i) launches.push_back(launch({"launch-" + std::to_string(i)}));
  int exited = 0;
  Process* first = nullptr;
  for (auto& p : launches) {
    // A launch either answers "ready" or ends with 0 without a word.
    auto line = p->read_line();
    // More than one "ready" would mean two instances were elected.
    if (line == "ready") {
      EXPECT_EQ(first, nullptr);
      first = p.get();
    } else {
      EXPECT_EQ(line, std::nullopt);
      EXPECT_EQ(p->wait(), 0);
      ++exited;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(exited, 3);
  // One hand-over line is expected for each of the three launches that exited.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(hand_over_of(*first).is_null());
}

TEST_F(SingleInstanceTest, the_socket_is_removed_when_the_instance_exits) {
  auto first = start_first();
  EXPECT_TRUE(fs::exists(socket_));
  // With --quit the first instance is expected to leave after this hand-over and print "exited".
  auto second = launch({"--quit"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_FALSE(hand_over_of(*first).is_null());
  EXPECT_EQ(first->read_line(), "exited");
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(SingleInstanceTest, malformed_frames_are_refused_and_the_instance_carries_on) {
  auto first = start_first();
  // Built by hand rather than with encode_frame, so the header can announce more than the bound
  // allows.
  std::string oversized = std::string(si::kMagic) + std::string("\x00\x20\x00\x00", 4);  // announces 2 MiB
  const std::vector<std::string> frames = {
      "HELLO, WORLD",                                      // not our magic
      oversized,                                           // over the size bound
      si::encode_frame(std::string("\x00\x00\x00\x00", 4)),  // no program path
      si::encode_frame(std::string("\x00\x00\x00\x01\x00\x00\x00\x09" "abc", 11)),  // truncated argument
      si::encode_frame(std::string("\x7f\xff\xff\xff", 4)),  // absurd argument count
  };
  for (const auto& frame : frames) {
    // Binary frames are printed as JSON with ASCII escapes and invalid UTF-8 replaced, so the
    // trace stays readable.
    SCOPED_TRACE(json(frame).dump(-1, ' ', true, json::error_handler_t::replace));
    // Each frame goes over its own connection and is expected to be closed without an answer.
    auto outcome = si::hand_over(socket_, frame, si::Clock::now() + 10s);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(*outcome, si::HandOverOutcome::Closed);
  }
  // A proper launch after the bad frames shows that the instance is still serving.
  auto second = launch({"still-served"});
  EXPECT_EQ(second->wait(), 0);
  json received = hand_over_of(*first);
  EXPECT_EQ(received["args"], json({kPeer, "still-served"}));
}

TEST_F(SingleInstanceTest, idle_peers_hold_up_no_real_launch) {
  auto first = start_first();
  // A valid request whose bytes are cut at several points below, so no peer ever completes it.
  const std::string request = si::encode_request({{"/usr/bin/stuck", "never-whole"}, "/"});
  // Each kind of peer connects and then says nothing more.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"silent", ""},
      {"half a header", request.substr(0, 3)},
      {"a header and part of its payload", request.substr(0, si::kHeaderSize + 5)},
      {"all but the last byte", request.substr(0, request.size() - 1)},
  };
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    // The four kinds take turns: peer 5, for one, sends half a header.
    const auto& [name, sent] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    SCOPED_TRACE(name);
    // Non-blocking, so a full backlog makes connect fail with EAGAIN instead of blocking the test.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    // A full backlog answers EAGAIN: the listener is not taking peers in.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EAGAIN &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rc, 0) << "peer " << i << ": " << std::strerror(errno);
    if (!sent.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    }
  }
  auto second = launch({"real-launch"});
  // Generous bounds, only against a hang: served one by one, the idle peers
  // would keep this launch waiting for 40 times the per-peer wait.
  json received = hand_over_of(*first);
  EXPECT_EQ(received["args"], json({kPeer, "real-launch"}));
  EXPECT_EQ(second->wait(), 0);
  for (int fd : idle) ::close(fd);
  first->close_stdin();
  // Closing the instance's input lets its output end, and no part of the stalled request may
  // appear in it.
  EXPECT_EQ(first->rest_of_output().find("never-whole"), std::string::npos);
}

TEST_F(SingleInstanceTest, a_peer_of_another_user_is_refused_and_its_arguments_never_arrive) {
  // Skipped unless root, since only root can switch the child to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = start_first();
  // Let the other user reach the socket, so only the credential check stands in its way.
  ::chmod(dir_.c_str(), 0711);
  ::chmod(runtime_.c_str(), 0711);
  ::chmod(socket_.c_str(), 0777);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgroups must come first and setgid before setuid, because after setuid the process may no
    // longer change them; exit codes 10 to 13 show which step failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const std::string request = si::encode_request({{"/usr/bin/intruder", "intruder-argument"}, "/"});
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char reply[64];
    pollfd p{fd, POLLIN, 0};
    // A reply must come, or the socket must close, within 10 s; a poll without an event exits 12.
    if (::poll(&p, 1, 10000) <= 0) ::_exit(12);
    ::_exit(::read(fd, reply, sizeof reply) <= 0 ? 0 : 13);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 means the instance closed or reset the connection without answering.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Launches are served in order: once this one arrives, the intruder was dealt with.
  auto second = launch({"legitimate"});
  EXPECT_EQ(second->wait(), 0);
  json received = hand_over_of(*first);
  EXPECT_EQ(received["args"], json({kPeer, "legitimate"}));
  first->close_stdin();
  // The intruder's argument must be nowhere in the instance's output.
  EXPECT_EQ(first->rest_of_output().find("intruder"), std::string::npos);
}

TEST_F(SingleInstanceTest, a_second_launch_sends_nothing_to_a_listener_of_another_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder everyone may write to, so the child running as the other user can bind its socket
  // there.
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ::chmod(dir_.c_str(), 0711);
  ::chmod(shared.c_str(), 0777);
  const fs::path path = shared / "foreign.sock";
  // The child reports how many bytes it received through this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The parent waits on this pipe until the child listens, so hand_over never races the bind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    // Reads until the client closes, so total counts every byte sent on the connection.
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  // The test expects hand_over to refuse this listener and send it no byte.
  auto outcome = si::hand_over(path, si::encode_request({{"prog", "secret-link"}, "/"}), si::Clock::now() + 10s);
  EXPECT_FALSE(outcome.ok());
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  // 0 bytes: not even the header reached the other user's listener.
  EXPECT_EQ(received, 0);
  ::waitpid(child, nullptr, 0);
  ::close(report[0]);
  ::close(ready[0]);
}

// Over the hand-over's 1 MiB in all, within what one launch may carry.
std::vector<std::string> oversized_arguments() {
  // 10 arguments of 110 KiB make 1,126,400 bytes, more than 1 MiB (1,048,576).
  std::vector<std::string> args;
  for (char c = 'a'; c < 'a' + 10; ++c) args.push_back(std::string(110 * 1024, c));
  return args;
}

TEST_F(SingleInstanceTest, a_first_launch_with_more_arguments_than_a_hand_over_carries_starts) {
  // A first instance keeps its own arguments, so their size must not stop it from starting.
  auto first = launch(oversized_arguments());
  EXPECT_EQ(first->read_line().value_or("<nothing>"), "ready");
  auto second = launch({"after"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(hand_over_of(*first)["args"], json({kPeer, "after"}));
}

TEST_F(SingleInstanceTest, a_second_launch_too_long_to_hand_over_stops_with_its_message_and_an_exit_code) {
  auto first = start_first();
  // Standard error is merged so that the message is read with the output.
  auto second = launch(oversized_arguments(), {}, /*merge_stderr=*/true);
  // raw_status, so an end by signal is reported as such instead of as a timeout.
  const auto status = second->raw_status();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second->rest_of_output().find("the argument list is too long to hand over"), std::string::npos);
  // Nothing of it reached the running instance, which still serves.
  auto third = launch({"after"});
  EXPECT_EQ(third->wait(), 0);
  EXPECT_EQ(hand_over_of(*first)["args"], json({kPeer, "after"}));
}

TEST_F(SingleInstanceTest, a_session_folder_others_can_write_to_gives_way_to_the_private_folder) {
  // A session folder anyone may write to must not be used.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0777), 0);
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  env_["TMPDIR"] = tmp.string();
  auto first = start_first();
  // The private folder is expected under TMPDIR, named after the user id.
  const fs::path private_dir = tmp / ("toolkit-runtime-" + std::to_string(::getuid()));
  EXPECT_TRUE(fs::exists(private_dir / (std::string(kIdentifier) + "-si.sock")));
  EXPECT_FALSE(fs::exists(socket_));
  auto second = launch({"through-the-private-folder"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(hand_over_of(*first)["args"], json({kPeer, "through-the-private-folder"}));
}

TEST(SingleInstanceProtocol, a_request_round_trips_with_any_bytes) {
  const std::vector<si::HandOver> cases = {
      {{"/usr/bin/prog"}, ""},
      {{"/usr/bin/prog", "", std::string("nul\0inside", 10), "\xff\xfe", "lumivane://auth?code=a&state=b"}, "/home/user"},
      {{std::string(100000, 'a'), "b"}, std::string(5000, '/')},
  };
  for (const auto& c : cases) {
    const std::string frame = si::encode_request(c);
    // The header must announce exactly the length of the payload that follows it.
    auto size = si::decode_header(std::string_view(frame).substr(0, si::kHeaderSize));
    ASSERT_TRUE(size.ok());
    ASSERT_EQ(*size, frame.size() - si::kHeaderSize);
    auto back = si::decode_request(std::string_view(frame).substr(si::kHeaderSize));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c);
  }
}

TEST(SingleInstanceProtocol, malformed_payloads_are_rejected) {
  // A valid payload, used to make truncated and overlong variants below.
  const std::string good = si::encode_request({{"prog", "arg"}, "/cwd"}).substr(si::kHeaderSize);
  const std::vector<std::string> bad = {
      "",
      std::string("\x00\x00", 2),
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8),  // no arguments
      good.substr(0, good.size() - 1),                     // truncated directory
      good + "x",                                           // trailing byte
      std::string("\x00\x00\x00\x02\x00\x00\x00\x01p", 9),  // count beyond the content
      std::string("\xff\xff\xff\xff", 4),
  };
  // The size is printed, since the payload itself may be unprintable.
  for (const auto& payload : bad) EXPECT_FALSE(si::decode_request(payload).ok()) << payload.size();
  EXPECT_TRUE(si::decode_request(good).ok());
  EXPECT_FALSE(si::decode_header("TKSX\x00\x00\x00\x01").ok());
  EXPECT_FALSE(si::decode_header(std::string("TKSI\x00\x10\x00\x01", 8)).ok());
  EXPECT_TRUE(si::decode_header(std::string("TKSI\x00\x10\x00\x00", 8)).ok());
}

TEST(SingleInstanceProtocol, a_frame_is_collected_whole_however_its_bytes_arrive) {
  using State = si::FrameCollector::State;
  const std::string request = si::encode_request({{"prog", "lumivane://auth?code=a"}, "/home"});
  const std::string payload = request.substr(si::kHeaderSize);
  struct Case {
    std::string name;
    std::size_t chunk;
    std::string bytes;
    State expected;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", 1, request, State::Complete},
      {"in chunks of 5", 5, request, State::Complete},
      {"all at once, and more", 4096, request + "trailing", State::Complete},
      {"an empty frame", 3, si::encode_frame(""), State::Complete},
      {"cut short", 7, request.substr(0, request.size() - 1), State::NeedMore},
      {"a wrong magic", 1, "TKSX" + request.substr(4), State::Malformed},
      {"over the size bound", 2, std::string(si::kMagic) + std::string("\x00\x20\x00\x00", 4) + "abc", State::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    si::FrameCollector frame;
    std::string_view rest = c.bytes;
    while (!rest.empty() && frame.state() == State::NeedMore) {
      // Feeds at most one chunk; feed returns how many bytes it took, and only those are dropped
      // from rest.
      const std::size_t taken = frame.feed(rest.substr(0, std::min(c.chunk, rest.size())));
      // Each feed must take at least one byte, or this loop would never end.
      ASSERT_GT(taken, 0u);
      rest.remove_prefix(taken);
    }
    EXPECT_EQ(frame.state(), c.expected);
    // Nothing past the frame is taken.
    if (c.name == "all at once, and more") {
      // A complete frame leaves the bytes after it untaken.
      EXPECT_EQ(rest, "trailing");
    }
    if (c.expected == State::Complete && c.name != "an empty frame") {
      EXPECT_EQ(frame.payload(), payload);
    }
    if (c.expected == State::Complete) {
      // A complete frame wants no more bytes.
      EXPECT_EQ(frame.wanted(), 0u);
    }
    if (c.expected == State::Malformed) {
      // A malformed frame comes with a message saying why.
      EXPECT_FALSE(frame.problem().empty());
    }
  }
}

TEST(SingleInstanceProtocol, the_own_command_line_starts_with_the_program_path) {
  auto args = si::own_command_line();
  ASSERT_FALSE(args.empty());
  // The first argument is expected to name this test program.
  EXPECT_NE(args[0].find("unit_tests"), std::string::npos) << args[0];
  EXPECT_EQ(si::current_directory(), fs::current_path().string());
}

// A temporary directory of the test's own, standing for /tmp.
class RuntimeDirTest : public ::testing::Test {
 protected:
  // TMPDIR points at a fresh folder, so the fallback folder is created there and not in the real
  // /tmp.
  void SetUp() override {
    char pattern[] = "/tmp/tk-rt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    fallback_ = tmp_ / ("toolkit-runtime-" + std::to_string(::getuid()));
    // Kept in an optional so that TearDown can restore TMPDIR before removing the folder.
    tmpdir_.emplace("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    // TMPDIR is restored before its folder is removed.
    tmpdir_.reset();
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
  fs::path fallback_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(RuntimeDirTest, the_session_folder_is_used_when_it_is_private) {
  const fs::path session = tmp_ / "session";
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  ScopedEnv xdg("XDG_RUNTIME_DIR", session.string());
  // A private session folder must be used as it is, without creating the fallback.
  auto dir = tk::paths::runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, session);
  auto socket = tk::SingleInstanceService::socket_path("a.b.c");
  ASSERT_TRUE(socket.ok());
  EXPECT_EQ(*socket, session / "a.b.c-si.sock");
  EXPECT_FALSE(fs::exists(fallback_));
  // The service's own socket is this one: an identifier that cannot name it is refused here too.
  EXPECT_FALSE(tk::SingleInstanceService::socket_path("a/b").ok());
  EXPECT_FALSE(tk::SingleInstanceService::socket_path("").ok());
}

struct SessionCase {
  const char* name;
  // When false, XDG_RUNTIME_DIR is unset for the case.
  bool set;  // XDG_RUNTIME_DIR names the test's folder "session"
  // Prepares the path that XDG_RUNTIME_DIR names, if anything.
  void (*plant)(const fs::path& session);
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

// mkdir's mode is cut by the umask, so chmod then sets the bits exactly, sticky bit included; an
// ASSERT here returns only from this helper.
void folder_with_mode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class SessionFolder : public RuntimeDirTest, public ::testing::WithParamInterface<SessionCase> {};

// Another user could put a socket or a lock in such a folder: the private
// folder serves instead, and the start goes on.
TEST_P(SessionFolder, that_others_could_write_to_or_that_is_no_folder_gives_way_to_the_private_folder) {
  const SessionCase& c = GetParam();
  const fs::path session = tmp_ / "session";
  // Every case plants the session path, and every one must end at the fallback folder.
  c.plant(session);
  // nullopt is passed when the case leaves the variable unset.
  ScopedEnv xdg("XDG_RUNTIME_DIR", c.set ? std::optional<std::string>(session.string()) : std::nullopt);
  auto dir = tk::paths::runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, fallback_);
  struct stat st{};
  // lstat, so a link at the fallback's name would not count as a directory.
  ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFolder,
    ::testing::Values(
        SessionCase{"unset", false, [](const fs::path&) {}},
        SessionCase{"writable_by_everyone", true, [](const fs::path& p) { folder_with_mode(p, 0777); }},
        SessionCase{"writable_by_everyone_sticky", true, [](const fs::path& p) { folder_with_mode(p, 01777); }},
        SessionCase{"writable_by_the_group", true, [](const fs::path& p) { folder_with_mode(p, 0770); }},
        SessionCase{"a_link_to_a_folder_open_to_all", true,
                    [](const fs::path& p) {
                      // The session path becomes a link to a folder open to all, so a check that
                      // follows the link sees the open folder's mode.
                      folder_with_mode(p.parent_path() / "open", 0777);
                      fs::create_directory_symlink(p.parent_path() / "open", p);
                    }},
        SessionCase{"a_file", true, [](const fs::path& p) { std::ofstream(p) << "x"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeDirTest, a_relative_session_folder_is_not_looked_at) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::string("relative/dir"));
  auto dir = tk::paths::runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, fallback_);
}

struct FallbackCase {
  const char* name;
  // Puts something at the fallback's name; `elsewhere` is a folder of ours beside it.
  void (*plant)(const fs::path& fallback, const fs::path& elsewhere);
  bool usable;
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
};

class FallbackFolder : public RuntimeDirTest, public ::testing::WithParamInterface<FallbackCase> {};

// The fallback's name lives in a folder every user can write to: only a
// directory of ours is used, never through a link, and always as 0700.
TEST_P(FallbackFolder, is_used_only_when_it_is_a_directory_of_ours_and_made_private) {
  const FallbackCase& c = GetParam();
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path elsewhere = tmp_ / "elsewhere";
  // 0755 and empty: the checks below show that nothing followed a link to change or fill it.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  c.plant(fallback_, elsewhere);
  auto dir = tk::paths::runtime_dir();
  struct stat st{};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target was changed";
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A refused fallback must be named in the error, and nothing else is checked.
  if (!c.usable) {
    ASSERT_FALSE(dir.ok()) << dir->string();
    EXPECT_NE(dir.error().message.find(fallback_.string()), std::string::npos) << dir.error().message;
    return;
  }
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, fallback_);
  ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A usable fallback ends as 0700 even when it was found open to all.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackFolder,
    ::testing::Values(
        FallbackCase{"absent", [](const fs::path&, const fs::path&) {}, true},
        FallbackCase{"ours_and_open_to_all", [](const fs::path& f, const fs::path&) {
                       ::mkdir(f.c_str(), 0700);
                       ::chmod(f.c_str(), 0777);
                     }, true},
        FallbackCase{"a_link_to_a_folder_of_ours",
                     [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }, false},
        FallbackCase{"a_dangling_link", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e / "gone", f); },
                     false},
        FallbackCase{"a_file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeDirTest, a_fallback_folder_of_another_user_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  // Made by root and then given to the other user, so that only its owner differs.
  ASSERT_EQ(::mkdir(fallback_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(fallback_.c_str(), kNobody, kNobody), 0);
  auto dir = tk::paths::runtime_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message.find("another user"), std::string::npos) << dir.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(fallback_.c_str(), &st), 0);
  // The refused folder must keep its owner.
  EXPECT_EQ(st.st_uid, kNobody);
}

// The temporary directory is $TMPDIR when that is an absolute path, else
// /tmp; the other names some libraries read are not looked at. The folders
// named exist (or not) as the rows say, so that a lookup that checks them
// shows.
struct TempDirCase {
  const char* name;
  // Each variable is either unset or set to the given value.
  std::optional<std::string> tmpdir, tmp, temp, tempdir;
  const char* expected;
  friend void PrintTo(const TempDirCase& c, std::ostream* os) { *os << c.name; }
};

class TempDirLookup : public ::testing::TestWithParam<TempDirCase> {};

TEST_P(TempDirLookup, is_an_absolute_tmpdir_else_slash_tmp) {
  const TempDirCase& c = GetParam();
  // Each ScopedEnv sets or unsets one variable for the duration of the test.
  ScopedEnv tmpdir("TMPDIR", c.tmpdir), tmp("TMP", c.tmp), temp("TEMP", c.temp), tempdir("TEMPDIR", c.tempdir);
  EXPECT_EQ(tk::paths::temp_dir(), fs::path(c.expected));
}

// Makes the table below read as which variables are left unset.
const std::nullopt_t unset = std::nullopt;

// Only an absolute TMPDIR is taken, even one that does not exist; a relative or empty one falls
// back to /tmp, and TMP, TEMP and TEMPDIR are never read.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempDirLookup,
    ::testing::Values(
        TempDirCase{"nothing_set", unset, unset, unset, unset, "/tmp"},
        TempDirCase{"absolute_tmpdir", "/usr", unset, unset, unset, "/usr"},
        TempDirCase{"absolute_tmpdir_not_made_yet", "/nonexistent/lumivane-tmp", unset, unset, unset,
                    "/nonexistent/lumivane-tmp"},
        TempDirCase{"absolute_tmpdir_beside_the_others", "/usr/share", "/etc", "/var", "/usr", "/usr/share"},
        TempDirCase{"relative_tmpdir", ".", unset, unset, unset, "/tmp"},
        TempDirCase{"relative_tmpdir_not_made_yet", "tmp/here", unset, unset, unset, "/tmp"},
        TempDirCase{"empty_tmpdir", "", unset, unset, unset, "/tmp"},
        TempDirCase{"only_tmp", unset, "/usr", unset, unset, "/tmp"},
        TempDirCase{"only_temp", unset, unset, "/etc", unset, "/tmp"},
        TempDirCase{"only_tempdir", unset, unset, unset, "/var", "/tmp"},
        TempDirCase{"relative_tmpdir_and_absolute_tmp", ".", "/etc", unset, unset, "/tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
