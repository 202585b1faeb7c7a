// The system's process table: /proc for what a process is, kill(2) for
// whether a pid is taken at all.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "toolkit/updater.hpp"
#include "user_files.hpp"

namespace tk {

namespace fs = std::filesystem;

namespace {

class SystemProcessTable : public ProcessTable {
 public:
  explicit SystemProcessTable(fs::path proc) : proc_(std::move(proc)) {}

  std::optional<std::string> boot_id() const override {
    auto text = user_files::read_regular_file(proc_ / "sys/kernel/random/boot_id", 64);
    if (!text || !*text) return std::nullopt;
    std::string boot = std::move(**text);
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    return boot;
  }

  // A /proc of another pid namespace (a sandbox that did not mount its own)
  // names other processes by these pids: it must show this process as itself.
  std::optional<std::string> pid_namespace() const override {
    std::error_code ec;
    const fs::path self = fs::read_symlink(proc_ / "self", ec);
    if (ec || self != std::to_string(::getpid())) return std::nullopt;
    std::string ns = fs::read_symlink(proc_ / "self" / "ns" / "pid", ec).string();
    if (ec) return std::nullopt;
    return ns;
  }

  Result<std::optional<std::string>> stat(pid_t pid) const override {
    return user_files::read_regular_file(proc_ / std::to_string(pid) / "stat", 4096);
  }

  // kill(2) speaks of this process's own pid namespace, whatever /proc shows.
  bool may_exist(pid_t pid) const override { return ::kill(pid, 0) == 0 || errno != ESRCH; }

 private:
  fs::path proc_;
};

}  // namespace

std::shared_ptr<const ProcessTable> system_process_table(fs::path proc) {
  return std::make_shared<SystemProcessTable>(std::move(proc));
}

}  // namespace tk
