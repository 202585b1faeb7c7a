#pragma once

// A loopback HTTP(S) update server for the updater tests: fixed answers by
// path, plus a stalled and an endless body; a test CA and key pair made with
// the openssl and minisign tools; signatures made with minisign.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"
#include "test_files.hpp"

namespace update_server {

namespace fs = std::filesystem;

// A private folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumivane-updater-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using ScopedEnv = lumivane::testing::ScopedEnv;

// A fresh tmpfs at a folder, mounted with the given flags (MS_NOEXEC…) and
// options ("size=64k"…).
struct Tmpfs {
  fs::path dir;
  unsigned long flags = 0;
  std::string options;
};

// Runs the body on a thread of its own, in a private mount namespace that
// only this thread (and what it starts) sees, with the file systems mounted:
// nothing outside the thread sees them, and they go with it. Meanwhile the
// calling thread runs `serve` (a main thread's queue) until the body is done.
// False when this process may not make a namespace (not root); the body then
// does not run.
inline bool with_private_mounts(const std::vector<Tmpfs>& mounts, const std::function<void()>& body,
                                const std::function<void()>& serve) {
  bool ready = false;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      ready = std::all_of(mounts.begin(), mounts.end(), [](const Tmpfs& m) {
        fs::create_directories(m.dir);
        return ::mount("tmpfs", m.dir.c_str(), "tmpfs", m.flags, m.options.c_str()) == 0;
      });
      if (ready) body();
    }
    done = true;
  });
  while (!done) serve();
  thread.join();
  return ready;
}

// The bytes of a generated package: the same for a given size.
inline char pattern_byte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }
inline std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = pattern_byte(i);
  return s;
}

// Runs a program with its arguments; its exit status (-1 when it did not run).
inline int run(const std::vector<std::string>& argv, const std::string& stdin_text = {}) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
  ::close(in[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair without a password, made by the minisign tool.
struct KeyPair {
  fs::path public_file, secret_file;
  // The base64 of the public-key file, as the updater settings carry it.
  std::string pubkey_setting() const {
    const std::string text = lumivane::testing::read_file(public_file);
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
      const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
      out += table[v >> 18 & 63];
      out += table[v >> 12 & 63];
      out += table[v >> 6 & 63];
      out += table[v & 63];
    }
    if (i + 1 == text.size()) {
      const unsigned v = (unsigned char)text[i] << 16;
      out += table[v >> 18 & 63];
      out += table[v >> 12 & 63];
      out += "==";
    } else if (i + 2 == text.size()) {
      const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
      out += table[v >> 18 & 63];
      out += table[v >> 12 & 63];
      out += table[v >> 6 & 63];
      out += '=';
    }
    return out;
  }
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  if (run({"minisign", "-G", "-f", "-W", "-p", k.public_file, "-s", k.secret_file}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return k;
}

// The whole text of the minisign signature file of data.
inline std::string sign(const KeyPair& key, const fs::path& dir, const std::string& data, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1 file:installer") {
  static std::atomic<int> counter{0};
  const fs::path file = dir / ("signed-" + std::to_string(counter++));
  lumivane::testing::write_file(file, data);
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file, "-m", file, "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return lumivane::testing::read_file(file.string() + ".minisig");
}

// A self-signed certificate for 127.0.0.1: the only CA the test trusts.
struct Certificate {
  fs::path cert_file, key_file;
};
inline Certificate make_certificate(const fs::path& dir) {
  Certificate c{dir / "server.pem", dir / "server.key"};
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", c.key_file, "-out", c.cert_file, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1"}) != 0) {
    throw std::runtime_error("openssl req failed");
  }
  return c;
}

struct Route {
  // Generated: `size` bytes of pattern(), made as they are sent, so that the
  // server holds no copy of a large package.
  enum class Kind { Fixed, Stall, Endless, Generated } kind = Kind::Fixed;
  int status = 200;
  std::string body;
  std::size_t size = 0;
};

// Serves routes on an ephemeral loopback port, one thread per connection;
// with a certificate it speaks TLS.
class Server {
 public:
  explicit Server(const Certificate* tls = nullptr) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate");
      }
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl;
    bool send(const std::string& s) {
      std::size_t off = 0;
      while (off < s.size()) {
        const int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                          : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    }
    std::string read_head() {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&p, 1, 5000) <= 0) break;
        const int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(::recv(fd, &c, 1, 0));
        if (n <= 0) break;
        head += c;
      }
      return head;
    }
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    // A client that hangs up mid-body makes the TLS write raise SIGPIPE,
    // which would end the whole test process: held for this thread, the
    // write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Conn conn{fd, nullptr};
    if (ctx_) {
      conn.ssl = SSL_new(ctx_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
    }
    const std::string head = conn.read_head();
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r{Route::Kind::Fixed, 404, "not found"};
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    switch (r.kind) {
      case Route::Kind::Fixed:
        conn.send("HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + r.body);
        break;
      case Route::Kind::Stall:
        // Promises more than it sends, then goes quiet until the client gives up.
        if (conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + r.body)) {
          // Anything from the client (its close, a TLS alert) ends the wait.
          while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) break;
          }
        }
        break;
      case Route::Kind::Generated: {
        if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.size) + "\r\nConnection: close\r\n\r\n")) break;
        std::string chunk;
        for (std::size_t off = 0; off < r.size && !stop_; off += chunk.size()) {
          chunk.resize(std::min<std::size_t>(64 * 1024, r.size - off));
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(off + i);
          if (!conn.send(chunk)) break;
        }
        break;
      }
      case Route::Kind::Endless: {
        conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string chunk(64 * 1024, 'x');
        while (!stop_ && conn.send(chunk)) {
        }
        break;
      }
    }
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // accept thread only, joined at the end
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace update_server
