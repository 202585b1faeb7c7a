#pragma once

// The updater service's fixture: an application whose updater talks to a
// loopback HTTPS server that only the test's own CA vouches for, with
// packages signed by the minisign tool, and reads processes from a table
// that the test controls.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.hpp"
#include "toolkit/app.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"
#include "update_server.hpp"
#include "updater_session.hpp"

namespace updater_testing {

using nlohmann::json;
using update_server::Route;
namespace fs = std::filesystem;

// A /proc/<pid>/stat line: the fields up to the start time (the 22nd).
inline std::string stat_line(pid_t pid, const std::string& name, char state, pid_t parent, std::uint64_t start) {
  return std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent) +
         " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 2457600 200\n";
}

// A process table of the test's own: a boot and a pid namespace that the
// test may take away, processes that it sets by pid, and otherwise this
// process's children as waitid(2) tells them, all started at kChildStart
// (running, then a zombie until reaped, then gone). A real install is thus
// identified, and its installer's end seen, without reading /proc.
class TestProcesses : public tk::ProcessTable {
 public:
  static constexpr std::uint64_t kChildStart = 4242;
  static constexpr const char* kBoot = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  static constexpr const char* kPidNamespace = "pid:[4026531836]";

  // What the table shows of one pid.
  struct Process {
    tk::Result<std::optional<std::string>> stat = std::optional<std::string>{};
    bool may_exist = false;
  };

  std::optional<std::string> boot_id() const override {
    std::lock_guard lock(mutex_);
    return boot_;
  }
  std::optional<std::string> pid_namespace() const override {
    std::lock_guard lock(mutex_);
    return pid_namespace_;
  }
  tk::Result<std::optional<std::string>> stat(pid_t pid) const override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(pid); it != processes_.end()) return it->second.stat;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::optional<std::string>{};  // none of this process's children
    }
    const char state = info.si_pid == pid ? 'Z' : 'S';
    return std::optional<std::string>(stat_line(pid, "installer", state, ::getpid(), kChildStart));
  }
  bool may_exist(pid_t pid) const override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(pid); it != processes_.end()) return it->second.may_exist;
    }
    return ::kill(pid, 0) == 0 || errno != ESRCH;
  }

  void set(pid_t pid, Process process) {
    std::lock_guard lock(mutex_);
    processes_.insert_or_assign(pid, std::move(process));
  }
  void reset() {
    std::lock_guard lock(mutex_);
    boot_ = kBoot;
    pid_namespace_ = kPidNamespace;
    processes_.clear();
  }
  void set_boot(std::optional<std::string> boot) {
    std::lock_guard lock(mutex_);
    boot_ = std::move(boot);
  }
  void set_pid_namespace(std::optional<std::string> ns) {
    std::lock_guard lock(mutex_);
    pid_namespace_ = std::move(ns);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> boot_ = kBoot;
  std::optional<std::string> pid_namespace_ = kPidNamespace;
  std::map<pid_t, Process> processes_;
};

// Counts the services' clean-up before exit.
class CleanupProbe : public tk::Plugin {
 public:
  explicit CleanupProbe(std::atomic<int>* count) : count_(count) {}
  std::string name() const override { return "cleanup-probe"; }
  tk::Status initialize(const tk::ApplicationHandle&) override { return {}; }
  void on_exit() override { ++*count_; }

 private:
  std::atomic<int>* count_;
};

inline json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return json{{"version", version},
              {"notes", "Corrections"},
              {"published", "2026-12-01T10:00:00Z"},
              {"packages", {{std::string(tk::updater_target()), {{"url", url}, {"signature", signature}}}}}};
}

class UpdaterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs write here, in the test's own folder, never in the real /tmp.
    fs::create_directories(tmp());
    tmp_env_.emplace("TMPDIR", tmp().string());
    cache_env_.emplace("XDG_CACHE_HOME", (dir_ / "cache").string());
    keys_ = update_server::make_key_pair(dir_.path(), "release");
    certificate_ = update_server::make_certificate(dir_.path());
    server_ = std::make_unique<update_server::Server>(&certificate_);
    package_ = "#!/bin/sh\nexit 0\n";
    signature_ = update_server::sign(keys_, dir_.path(), package_);
    server_->route("/pkg", {Route::Kind::Fixed, 200, package_});
  }
  void TearDown() override {
    if (backend_) backend_->end_loop();
  }

  // An application whose updater trusts the test CA and gives up quickly.
  tk::ApplicationHandle app(json settings = {}, bool allow_insecure = false) {
    if (settings.is_null()) {
      settings = json{{"endpoints", json::array({server_->url("/updater.json")})},
                      {"pubkey", keys_.pubkey_setting()},
                      {"windows", {{"installMode", "quiet"}}}};
    }
    if (allow_insecure) settings["dangerousInsecureTransportProtocol"] = true;
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    tk::UpdaterOptions options;
    options.transport.ca_file = certificate_.cert_file;
    options.transport.stall_timeout = std::chrono::seconds(1);
    options.transport.max_package_bytes = max_package_bytes_;
    options.processes = processes_;
    EXPECT_TRUE(builder.add_plugin(std::make_unique<tk::UpdaterService>(options)).ok());
    EXPECT_TRUE(builder.add_plugin(std::make_unique<CleanupProbe>(&cleanups_)).ok());
    builder.set_process_exit([this](int code) { exit_codes_.push_back(code); });
    tk::ApplicationContext context;
    context.config.identifier = "example.lumivane.desktop";
    context.config.services["updater"] = settings;
    context.package.version = tk::Version::parse("1.1.0").value();
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built.ok());
    app_.emplace(std::move(*built));
    return app_->handle();
  }

  tk::Result<std::optional<tk::UpdateRecord>> check(const json& announced, tk::VersionComparator comparator = {}) {
    server_->route("/updater.json", {Route::Kind::Fixed, 200, announced.dump()});
    auto builder = tk::new_update_check_builder(app());
    EXPECT_TRUE(builder.ok());
    if (comparator) builder->set_version_comparator(comparator);
    auto checker = builder->build();
    EXPECT_TRUE(checker.ok()) << checker.error().message;
    return checker->check();
  }

  tk::UpdateRecord record_for(const std::string& signature, const std::string& path = "/pkg") {
    auto found = check(manifest("1.2.0", server_->url(path), signature));
    EXPECT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(found->has_value());
    return **found;
  }

  // Runs the main thread's queue for a while: for installs on other threads.
  std::function<void()> serve() {
    return [this] { backend_->pump_for(std::chrono::milliseconds(20)); };
  }
  fs::path tmp() const { return dir_ / "tmp"; }
  // The installs' own folder for packages that cannot start from TMPDIR.
  fs::path cache() const { return dir_ / "cache" / "app"; }

  update_server::TempDir dir_;
  std::optional<update_server::ScopedEnv> tmp_env_, cache_env_;
  update_server::KeyPair keys_;
  update_server::Certificate certificate_;
  std::unique_ptr<update_server::Server> server_;
  std::string package_, signature_;
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
  std::atomic<int> cleanups_{0};
  std::uint64_t max_package_bytes_ = 1 << 20;
  std::vector<int> exit_codes_;
  // What the installs and the clean-up read of processes; a test that wants
  // the system's own sets processes_ to system_process_table() before app().
  std::shared_ptr<TestProcesses> test_processes_ = std::make_shared<TestProcesses>();
  std::shared_ptr<const tk::ProcessTable> processes_ = test_processes_;
};

}  // namespace updater_testing
