#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "single_instance_protocol.hpp"
#include "toolkit/services.hpp"

namespace tk {
namespace {

namespace si = single_instance;
constexpr std::string_view kTarget = "toolkit::single_instance";

// How long a second launch keeps trying to reach the running instance, and
// then waits for its answer.
constexpr auto kReachTimeout = std::chrono::seconds(10);
constexpr auto kReplyTimeout = std::chrono::seconds(10);
// How long the running instance waits for a connected peer's request.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// Peers connected at once; more wait in the listen backlog.
constexpr std::size_t kMaxPeers = 64;

std::string errno_text() { return std::strerror(errno); }

// Shared with the tasks posted to the main thread, which may outlive the service.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

// Tells the waiting accept thread whether the posted callback ran; a task
// dropped unrun by an ending event loop reports so from its destructor.
struct Ticket {
  std::shared_ptr<Shared> shared;
  bool done = false;
  bool ran = false;
  void complete(bool callback_ran) {
    std::lock_guard lock(shared->mutex);
    if (done) return;
    done = true;
    ran = callback_ran;
    shared->cv.notify_all();
  }
};
struct TicketGuard {
  explicit TicketGuard(std::shared_ptr<Ticket> t) : ticket(std::move(t)) {}
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;
  ~TicketGuard() { ticket->complete(false); }
  std::shared_ptr<Ticket> ticket;
};

}  // namespace

struct SingleInstanceService::Impl {
  Callback callback;
  std::optional<ApplicationHandle> app;  // dropped in on_exit
  std::filesystem::path socket;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  bool try_lock(const std::filesystem::path& path, Status& error) {
    if (lock_fd < 0) {
      lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) {
        error = make_error("cannot open " + path.string() + ": " + errno_text());
        return false;
      }
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) error = make_error("cannot lock " + path.string() + ": " + errno_text());
    return false;
  }

  // Holding the lock: whatever socket is there was left by a crashed instance.
  Status listen_on_socket() {
    struct stat st{};
    if (::lstat(socket.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return make_error(socket.string() + " exists and is not a socket");
      if (::unlink(socket.c_str()) != 0) return make_error("cannot remove the stale " + socket.string() + ": " + errno_text());
    }
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return make_error("cannot create a socket: " + errno_text());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return make_error("cannot bind " + socket.string() + ": " + errno_text());
    }
    ::chmod(socket.c_str(), 0600);
    if (::listen(listen_fd, 64) != 0) return make_error("cannot listen on " + socket.string() + ": " + errno_text());
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return make_error("cannot create an event descriptor: " + errno_text());
    thread = std::thread([this] { accept_loop(); });
    return {};
  }

  bool stopping() {
    std::lock_guard lock(shared->mutex);
    return shared->stopping;
  }

  // Peers are served side by side: each has its own deadline, and one that
  // sends nothing (or too little) holds up nobody. Hand-overs run in the
  // order their requests arrive whole.
  struct Peer {
    int fd;
    si::Clock::time_point deadline;
    si::FrameCollector frame;
  };

  void accept_loop() {
    std::vector<Peer> peers;
    while (!stopping()) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      // At the cap, later launches wait in the backlog until a slot frees.
      fds.push_back({listen_fd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
      for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
      int timeout = -1;
      if (!peers.empty()) {
        auto first = std::min_element(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; });
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(first->deadline - si::Clock::now()).count(), 0, 60000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[0].revents & POLLIN)) break;

      std::vector<Peer> kept;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const short revents = fds[i + 2].revents;
        // A callback may have run long before this peer's turn: look once
        // more for what it sent before its deadline counts.
        const bool expired = si::Clock::now() >= peer.deadline;
        bool keep = true;
        if (revents != 0 || expired) keep = read_from(peer);
        if (keep && peer.frame.state() == si::FrameCollector::State::Complete) {
          hand_over_from(peer);
          keep = false;
        }
        if (expired) keep = false;
        if (keep) {
          kept.push_back(std::move(peer));
        } else {
          ::close(peer.fd);
        }
      }
      peers = std::move(kept);
      if (fds[1].revents & POLLIN) accept_peers(peers);
    }
    for (auto& p : peers) ::close(p.fd);
  }

  void accept_peers(std::vector<Peer>& peers) {
    while (peers.size() < kMaxPeers) {
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) return;  // EAGAIN: none left
      auto uid = si::peer_uid(conn);
      if (!uid || *uid != ::geteuid()) {
        log::warn(kTarget, "refused a connection from another user (uid {})", uid ? std::to_string(*uid) : "unknown");
        ::close(conn);
        continue;
      }
      peers.push_back({conn, si::Clock::now() + kRequestTimeout, {}});
    }
  }

  // Reads what the peer has sent so far; false when it is to be dropped.
  bool read_from(Peer& peer) {
    char buffer[16384];
    while (peer.frame.wanted() > 0) {
      ssize_t n = ::recv(peer.fd, buffer, std::min(sizeof buffer, peer.frame.wanted()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;  // gone before its request was whole
      peer.frame.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (peer.frame.state() == si::FrameCollector::State::Malformed) {
        log::warn(kTarget, "ignored a malformed hand-over: {}", peer.frame.problem());
        return false;
      }
    }
    return true;
  }

  void hand_over_from(Peer& peer) {
    auto request = si::decode_request(peer.frame.payload());
    if (!request) {
      log::warn(kTarget, "ignored a malformed hand-over: {}", request.error().message);
      return;
    }
    if (run_callback(std::move(*request))) {
      (void)si::write_all(peer.fd, si::encode_reply(), si::Clock::now() + kRequestTimeout, wake_fd);
    }
  }

  // Runs the callback on the main thread and waits until it has returned.
  bool run_callback(si::HandOver request) {
    if (!app) return false;
    auto ticket = std::make_shared<Ticket>();
    ticket->shared = shared;
    auto guard = std::make_shared<TicketGuard>(ticket);
    auto task = [guard, callback = callback, app = *app, request = std::move(request)]() mutable {
      try {
        if (callback) callback(app, std::move(request.args), std::move(request.cwd));
      } catch (const std::exception& e) {
        log::warn(kTarget, "the second-instance callback failed: {}", e.what());
      } catch (...) {
        log::warn(kTarget, "the second-instance callback failed");
      }
      guard->ticket->complete(true);
    };
    if (!app->post_to_main_thread(std::move(task))) return false;
    guard.reset();
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return ticket->done || shared->stopping; });
    return ticket->done && ticket->ran;
  }

  void stop() {
    {
      std::lock_guard lock(shared->mutex);
      shared->stopping = true;
      shared->cv.notify_all();
    }
    if (wake_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
      ::unlink(socket.c_str());  // ours: the lock is still held
    }
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    app.reset();
  }
};

SingleInstanceService::SingleInstanceService(Callback callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
}

SingleInstanceService::~SingleInstanceService() { impl_->stop(); }

// Sockets and the lock live in a folder that only this user can write to.
Result<std::filesystem::path> SingleInstanceService::socket_path(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos) {
    return make_error("the application identifier \"" + identifier + "\" cannot name a socket");
  }
  auto dir = paths::runtime_dir();
  if (!dir) return dir.error();
  return *dir / (identifier + "-si.sock");
}

Status SingleInstanceService::initialize(const ApplicationHandle& app) {
  const std::string& identifier = app.config().identifier;
  auto socket = socket_path(identifier);
  if (!socket) return socket.error();
  impl_->socket = std::move(*socket);
  if (!si::fits_socket_address(impl_->socket)) return make_error("socket path too long: " + impl_->socket.string());
  const auto lock = impl_->socket.parent_path() / (identifier + "-si.lock");

  // Only what is sent is bounded: a first launch sends nothing.
  const std::string request = si::encode_request({si::own_command_line(), si::current_directory()});
  const bool too_long = request.size() - si::kHeaderSize > si::kMaxPayload;

  // Holding the lock makes this the running instance; otherwise one is
  // running, or starting, or ending: keep trying until it answers or the
  // lock comes free.
  const auto reach_deadline = si::Clock::now() + kReachTimeout;
  for (;;) {
    Status lock_error;
    if (impl_->try_lock(lock, lock_error)) {
      impl_->app = app;
      Status listening = impl_->listen_on_socket();
      if (!listening) impl_->stop();
      return listening;
    }
    if (!lock_error) return lock_error;
    if (too_long) return make_error("the argument list is too long to hand over");

    auto outcome = si::hand_over(impl_->socket, request, si::Clock::now() + kReplyTimeout);
    if (!outcome) return outcome.error();
    if (*outcome == si::HandOverOutcome::Handled || *outcome == si::HandOverOutcome::Unanswered) {
      // Handed over (an unanswered request was still delivered whole): this
      // launch ends here, before any later service or window exists.
      std::fflush(nullptr);
      ::_exit(0);
    }
    if (si::Clock::now() >= reach_deadline) {
      return make_error("another instance is running but does not answer on " + impl_->socket.string());
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

void SingleInstanceService::on_exit() { impl_->stop(); }

}  // namespace tk
