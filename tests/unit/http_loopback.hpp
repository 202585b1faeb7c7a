/*
 * Runs a one-thread HTTP/1.1 listener on a loopback port the kernel picks. The constructor binds
 * and starts loop(), which accepts one connection at a time and hands it to serve(). serve()
 * buffers bytes until the blank line and the declared Content-Length have arrived, then stores the
 * head and body under mutex_. It then sends the fixed answer or, when the answer is empty, idles
 * until stop_. Tests read what arrived through requests(), which copies under the same mutex. The
 * destructor sets stop_ and joins before closing the listening socket, so the 20 ms poll timeouts
 * bound how long shutdown waits.
 */
#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for the client tests: it records each
// request and answers with the raw bytes it is given (or stays silent).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_loopback {

struct Request {
  std::string head;  // request line and headers
  std::string body;
};

class Server {
 public:
  // `answer` is sent as it is after a whole request has arrived; an empty
  // answer keeps the connection open and silent until the server ends.
  explicit Server(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at zero, so the kernel assigns a free port. On any failure port_ stays 0,
    // no thread starts and ok() reports false.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname reads back the port the kernel chose, and url() builds its address from it.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // stop_ is set before the join so that loop() and serve() leave at their next poll timeout. The
  // listening socket is closed only once the thread is gone.
  ~Server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return port_ != 0; }
  std::string url(const std::string& path = "/exchangeNativeSession") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A whole response with a Content-Length.
  static std::string response(const std::string& status_line, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 20 ms, so the accept and receive loops recheck stop_ about that often instead
    // of blocking indefinitely.
    return ::poll(&p, 1, 20) > 0;
  }

  void loop() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    std::string data;
    std::size_t need = std::string::npos;
    Request request;
    while (!stop_) {
      if (need != std::string::npos && data.size() >= need) break;
      if (!readable(conn)) continue;
      char buf[4096];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // If the peer closes or the receive fails before the whole request has arrived, nothing is
      // recorded and no answer is sent.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        request.head = data.substr(0, end);
        std::size_t length = 0;
        const auto at = request.head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
        // Example: with the head ending at index 100 and "Content-Length: 5", need is 100 + 4 + 5
        // = 109 bytes. Without that header the body is taken as empty.
        need = end + 4 + length;
      }
    }
    if (need == std::string::npos) return;
    // The body starts just past the four bytes of the blank line. Bytes received beyond need are
    // ignored.
    request.body = data.substr(request.head.size() + 4, need - request.head.size() - 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (answer_.empty()) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::size_t sent = 0;
    while (sent < answer_.size()) {
      const ssize_t n = ::send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace http_loopback
