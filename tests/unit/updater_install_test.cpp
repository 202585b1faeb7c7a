// The updater service's installation and the start-up clean-up of the
// package folders, with real installers started from real folders, and
// processes read from a table that the test controls.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "updater_fixture.hpp"

namespace {

using namespace updater_testing;

// The installer records how it was started. Its standard streams and its
// session are read by the shell itself through /proc/self, which is this
// process whichever pid namespace /proc belongs to.
std::string recording_installer(const fs::path& out) {
  return "#!/bin/sh\n"
         "exec 3> " + out.string() + ".tmp\n"
         "{ echo \"args:$*\"; echo \"mode:$(stat -c %a \"$0\")\"; echo \"dir:$(stat -c %a \"$(dirname \"$0\")\")\";\n"
         "  echo \"pid:$$\"; echo \"path:$0\"; } >&3\n"
         "for s in 0:stdin 1:stdout 2:stderr; do\n"
         "  if [ /proc/self/fd/${s%%:*} -ef /dev/null ]; then echo \"${s#*:}:/dev/null\" >&3; else echo \"${s#*:}:other\" >&3; fi\n"
         "done\n"
         "read -r own _ _ _ _ session _ < /proc/self/stat\n"
         "if [ \"$session\" = \"$own\" ]; then echo \"session:own\" >&3; else echo \"session:$session\" >&3; fi\n"
         "exec 3>&-\n"
         "mv " + out.string() + ".tmp " + out.string() + "\n";
}

std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return lumivane::testing::read_file(p);
}

// The value of a "name:value" line of an installer's report.
std::string report_field(const std::string& report, const std::string& name) {
  const std::size_t at = report.find(name + ":");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 1;
  return report.substr(from, report.find('\n', from) - from);
}

// An installer that reports like recording_installer, then runs on until a
// line comes through the FIFO `release`.
class HeldInstaller {
 public:
  explicit HeldInstaller(const fs::path& dir)
      : out_(dir / "held-report.txt"), release_(dir / "held-release") {
    EXPECT_EQ(::mkfifo(release_.c_str(), 0600), 0);
  }
  ~HeldInstaller() {
    if (pid_ > 0) {
      release();
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string script() const { return recording_installer(out_) + "read line < " + release_.string() + "\n"; }

  // Once the installer runs: its pid, and where it was started from.
  pid_t wait_until_running() {
    report_ = wait_for_file(out_);
    pid_ = std::atoi(report_field(report_, "pid").c_str());
    EXPECT_GT(pid_, 1) << report_;
    return pid_;
  }
  fs::path folder() const { return fs::path(report_field(report_, "path")).parent_path(); }

  // Lets it end; its end is waited for without reaping it (a zombie of this
  // process runs nothing).
  void end_without_reaping() {
    release();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void end_and_reap() {
    release();
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_ = 0;
  }

 private:
  void release() {
    if (released_) return;
    // Opening the FIFO for writing fails until the installer has it open.
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = ::open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0) << "the installer never opened " << release_;
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    released_ = true;
  }

  fs::path out_, release_;
  std::string report_;
  pid_t pid_ = 0;
  bool released_ = false;
};

TEST_F(UpdaterServiceTest, install_starts_the_package_detached_after_the_clean_up_and_ends_the_process) {
  for (bool relaunch : {false, true}) {
    const fs::path out = dir_ / (relaunch ? "relaunch.txt" : "quiet.txt");
    const std::string script = recording_installer(out);
    // The record first: each check builds a new application, and a handle of
    // the one before would belong to an application already ended.
    tk::UpdateRecord record = record_for(signature_);
    auto handle = app_->handle();
    record.relaunch_after_install = relaunch;
    exit_codes_.clear();
    cleanups_ = 0;
    auto status = tk::install_update(handle, record, std::vector<std::uint8_t>(script.begin(), script.end()));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    EXPECT_EQ(cleanups_.load(), 1);
    const std::string report = wait_for_file(out);
    EXPECT_NE(report.find(relaunch ? "args:--quiet --relaunch\n" : "args:--quiet\n"), std::string::npos) << report;
    EXPECT_NE(report.find("mode:700\n"), std::string::npos) << report;
    EXPECT_NE(report.find("dir:700\n"), std::string::npos) << report;
    EXPECT_NE(report.find("path:" + (tmp() / "app-update-").string()), std::string::npos) << report;
    EXPECT_NE(report.find("stdin:/dev/null\n"), std::string::npos) << report;
    EXPECT_NE(report.find("stdout:/dev/null\n"), std::string::npos) << report;
    EXPECT_NE(report.find("stderr:/dev/null\n"), std::string::npos) << report;
    // Its own session: the session id is its own process id.
    EXPECT_NE(report.find("session:own\n"), std::string::npos) << report;
    // What is known of it is in the mark.
    const fs::path folder = fs::path(report_field(report, "path")).parent_path();
    EXPECT_EQ(lumivane::testing::read_file(folder / "started"),
              report_field(report, "pid") + " " + std::to_string(TestProcesses::kChildStart) + " " + TestProcesses::kBoot +
                  " " + TestProcesses::kPidNamespace + "\n");
    backend_->end_loop();
  }
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The package folders directly in a folder.
std::vector<fs::path> package_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("app-update-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

TEST_F(UpdaterServiceTest, a_package_that_cannot_start_is_an_error_and_the_process_goes_on) {
  auto handle = app();
  auto status = tk::install_update(handle, record_for(signature_), bytes_of("\x7f" "ELF garbage"));
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(exit_codes_.empty());
  EXPECT_FALSE(tk::install_update(handle, record_for(signature_), {}).ok());
}

TEST_F(UpdaterServiceTest, where_the_temporary_folder_is_noexec_the_package_starts_from_the_private_cache_folder) {
  const fs::path out = dir_ / "report.txt";
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  const fs::path noexec = dir_ / "noexec";
  update_server::ScopedEnv tmpdir("TMPDIR", noexec.string());
  const bool mounted = update_server::with_private_mounts({{noexec, MS_NOEXEC, "mode=0777"}}, [&] {
    auto status = tk::install_update(handle, record, bytes_of(recording_installer(out)));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    EXPECT_EQ(cleanups_.load(), 1);
    const std::string report = wait_for_file(out);
    EXPECT_NE(report.find("path:" + (cache() / "app-update-").string()), std::string::npos) << report;
    EXPECT_NE(report.find("mode:700\n"), std::string::npos) << report;
    EXPECT_NE(report.find("dir:700\n"), std::string::npos) << report;
    EXPECT_TRUE(fs::is_empty(noexec));
  }, serve());
  if (!mounted) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(lumivane::testing::mode_of(cache()), 0700u);
}

// An install that fails leaves nothing behind; whatever can be known before
// the application's clean-up stops it before the clean-up.
struct FailedInstall {
  const char* name;
  std::optional<update_server::Tmpfs> tmp, cache;  // mounted at TMPDIR, XDG_CACHE_HOME
  std::string package;
  const char* error;
  bool cleaned_up;
};

void PrintTo(const FailedInstall& c, std::ostream* out) { *out << c.name; }

class FailedInstallTest : public UpdaterServiceTest, public ::testing::WithParamInterface<FailedInstall> {};

TEST_P(FailedInstallTest, removes_what_it_wrote_and_the_process_goes_on) {
  const auto& c = GetParam();
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  std::vector<update_server::Tmpfs> mounts;
  for (auto [mount, where] : {std::pair{c.tmp, tmp()}, std::pair{c.cache, dir_ / "cache"}}) {
    if (!mount) continue;
    mount->dir = where;
    mounts.push_back(*mount);
  }
  auto body = [&] {
    auto status = tk::install_update(handle, record, bytes_of(c.package));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(c.error), std::string::npos) << status.error().message;
    EXPECT_TRUE(exit_codes_.empty());
    EXPECT_EQ(cleanups_.load(), c.cleaned_up ? 1 : 0);
    EXPECT_TRUE(package_folders(tmp()).empty());
    EXPECT_TRUE(package_folders(cache()).empty());
  };
  if (mounts.empty()) {
    body();
  } else if (!update_server::with_private_mounts(mounts, body, serve())) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedInstallTest,
    ::testing::Values(
        FailedInstall{"not_a_program", {}, {}, "\x7f" "ELF garbage", "cannot start the installer", true},
        FailedInstall{"empty_package", {}, {}, "", "empty", false},
        FailedInstall{"no_space_left_while_writing", update_server::Tmpfs{{}, 0, "size=64k"}, {},
                      std::string(1 << 20, '#'), "No space left", false},
        FailedInstall{"no_folder_may_start_programs", update_server::Tmpfs{{}, MS_NOEXEC, ""},
                      update_server::Tmpfs{{}, MS_NOEXEC, ""}, "#!/bin/sh\nexit 0\n", "noexec", false}),
    [](const ::testing::TestParamInfo<FailedInstall>& info) { return std::string(info.param.name); });

TEST_F(UpdaterServiceTest, a_package_folder_left_by_an_install_killed_while_writing_goes_at_the_next_start) {
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  const std::vector<std::uint8_t> large(std::size_t{4} << 20, '#');
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The file size limit stops the write a quarter of the way, and the
    // process is killed there.
    struct rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, +[](int) { ::raise(SIGKILL); });
    (void)tk::install_update(handle, record, large);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto left = package_folders(tmp());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(left[0] / "installer"), 1u << 20);

  EXPECT_EQ(tk::remove_abandoned_packages(handle), 1u);
  EXPECT_TRUE(package_folders(tmp()).empty());
  EXPECT_EQ(cleanups_.load(), 0);
}

TEST_F(UpdaterServiceTest, the_start_up_clean_up_removes_only_abandoned_package_folders_of_this_user) {
  // A real install: the folder its installer runs from is the installer's.
  HeldInstaller installer(dir_.path());
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  ASSERT_TRUE(tk::install_update(handle, record, bytes_of(installer.script())).ok());
  installer.wait_until_running();
  const auto started = package_folders(tmp());
  ASSERT_EQ(started.size(), 1u);

  auto plant = [](const fs::path& folder) {
    lumivane::testing::write_file(folder / "installer", "#!/bin/sh\n");
    return folder;
  };
  const fs::path abandoned = plant(tmp() / "app-update-aBc123");
  const fs::path abandoned_in_cache = plant(cache() / "app-update-Zz9Zz9");
  const fs::path empty = tmp() / "app-update-000000";
  fs::create_directories(empty);
  const fs::path with_more = plant(tmp() / "app-update-more00");
  lumivane::testing::write_file(with_more / "notes.txt", "not written by an install");
  const fs::path victim = plant(dir_ / "victim");
  fs::create_directory_symlink(victim, tmp() / "app-update-link00");
  const fs::path other_name = plant(tmp() / "app-update-toolong1");
  const fs::path other_product = plant(tmp() / "other-update-abcdef");
  lumivane::testing::write_file(tmp() / "app-update-file00", "a file");
  // One that a live writer holds.
  const fs::path held = plant(tmp() / "app-update-held00");
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // One of another user (root can make one).
  const fs::path foreign = plant(tmp() / "app-update-nobody");
  const bool have_foreign = ::chown(foreign.c_str(), 65534, 65534) == 0;

  EXPECT_EQ(tk::remove_abandoned_packages(handle), 3u);
  ::close(lock);

  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_in_cache));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(started[0] / "installer"));
  EXPECT_TRUE(fs::exists(with_more / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp() / "app-update-link00"));
  EXPECT_TRUE(fs::exists(victim / "installer"));
  EXPECT_TRUE(fs::exists(other_name / "installer"));
  EXPECT_TRUE(fs::exists(other_product / "installer"));
  EXPECT_TRUE(fs::is_regular_file(tmp() / "app-update-file00"));
  EXPECT_TRUE(fs::exists(held / "installer"));
  if (have_foreign) {
    EXPECT_TRUE(fs::exists(foreign / "installer"));
  }
  backend_->end_loop();
}

// Where a real install puts its folder: the temporary folder, or the private
// cache folder when the temporary folder is mounted noexec; and whether the
// ended installer is waited for (reaped) or left a zombie.
struct StartedFolderCase {
  const char* name;
  bool noexec_tmp;
  bool reaped;
};

void PrintTo(const StartedFolderCase& c, std::ostream* out) { *out << c.name; }

class StartedFolderTest : public UpdaterServiceTest, public ::testing::WithParamInterface<StartedFolderCase> {};

TEST_P(StartedFolderTest, stays_while_its_installer_runs_and_goes_at_the_next_start_once_it_has_ended) {
  const auto& c = GetParam();
  HeldInstaller installer(dir_.path());
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  auto body = [&] {
    ASSERT_TRUE(tk::install_update(handle, record, bytes_of(installer.script())).ok());
    installer.wait_until_running();
    const fs::path folder = installer.folder();
    ASSERT_EQ(folder.parent_path(), c.noexec_tmp ? cache() : tmp());
    ASSERT_TRUE(fs::exists(folder / "started"));

    EXPECT_EQ(tk::remove_abandoned_packages(handle), 0u);
    EXPECT_TRUE(fs::exists(folder / "installer"));

    if (c.reaped) {
      installer.end_and_reap();
    } else {
      installer.end_without_reaping();
    }
    EXPECT_EQ(tk::remove_abandoned_packages(handle), 1u);
    EXPECT_FALSE(fs::exists(folder));
  };
  if (!c.noexec_tmp) {
    body();
  } else {
    const fs::path noexec = dir_ / "noexec";
    update_server::ScopedEnv tmpdir("TMPDIR", noexec.string());
    if (!update_server::with_private_mounts({{noexec, MS_NOEXEC, "mode=0777"}}, body, serve())) {
      GTEST_SKIP() << "no private mount namespace here (needs root)";
    }
  }
  EXPECT_TRUE(package_folders(tmp()).empty());
  EXPECT_TRUE(package_folders(cache()).empty());
  backend_->end_loop();
}

INSTANTIATE_TEST_SUITE_P(
    Places, StartedFolderTest,
    ::testing::Values(StartedFolderCase{"temporary_folder_zombie", false, false},
                      StartedFolderCase{"temporary_folder_reaped", false, true},
                      StartedFolderCase{"cache_folder_zombie", true, false},
                      StartedFolderCase{"cache_folder_reaped", true, true}),
    [](const ::testing::TestParamInfo<StartedFolderCase>& info) { return std::string(info.param.name); });

// What an install writes into the mark of the folder it starts an installer
// from, written out here as marks of earlier versions were:
// "<pid> <start time> <boot id> <pid namespace>\n", the start time in clock
// ticks after boot as /proc/<pid>/stat gives it (its 22nd field).
struct Identity {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string boot, pid_namespace;
  std::string mark() const {
    return std::to_string(pid) + " " + std::to_string(start) + " " + boot + " " + pid_namespace + "\n";
  }
};

// The installer that the table shows running, and a pid that it shows free.
constexpr pid_t kLivePid = 4000;
constexpr pid_t kFreePid = 4001;
constexpr std::uint64_t kLiveStart = 777;

const Identity kLive{kLivePid, kLiveStart, TestProcesses::kBoot, TestProcesses::kPidNamespace};

// The mark of an installer that has ended: no process has its pid.
std::string ended_mark() {
  Identity gone = kLive;
  gone.pid = kFreePid;
  return gone.mark();
}

TestProcesses::Process running(const std::string& name = "installer", char state = 'S') {
  return {std::optional<std::string>(stat_line(kLivePid, name, state, 1, kLiveStart)), true};
}

struct MarkCase {
  const char* name;
  // Plants the mark (or what stands for it) in a package folder holding an
  // installer, and sets what the table shows.
  std::function<void(const fs::path& folder, TestProcesses& processes)> plant;
  bool removed;
  bool needs_root = false;  // to give a file to another user
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

void write_mark(const fs::path& folder, const std::string& text) {
  lumivane::testing::write_file(folder / "started", text);
}

// A mark of the running installer, read with the table changed so.
MarkCase live_mark(const char* name, std::function<void(TestProcesses&)> change, bool removed) {
  return {name,
          [change](const fs::path& f, TestProcesses& p) {
            write_mark(f, kLive.mark());
            change(p);
          },
          removed};
}

// A mark of the running installer's identity changed so.
MarkCase other_mark(const char* name, std::function<void(Identity&)> change, bool removed) {
  return {name,
          [change](const fs::path& f, TestProcesses&) {
            Identity id = kLive;
            change(id);
            write_mark(f, id.mark());
          },
          removed};
}

class StartedMarkTest : public UpdaterServiceTest, public ::testing::WithParamInterface<MarkCase> {};

// In both places; the folder goes only when its installer never ran or is
// known to have ended.
TEST_P(StartedMarkTest, decides_whether_the_folder_goes) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  auto handle = app();
  for (const fs::path& place : {tmp(), cache()}) {
    test_processes_->reset();
    test_processes_->set(kLivePid, running());
    test_processes_->set(kFreePid, {std::optional<std::string>{}, false});
    const fs::path folder = place / "app-update-mArK00";
    lumivane::testing::write_file(folder / "installer", "#!/bin/sh\n");
    c.plant(folder, *test_processes_);
    EXPECT_EQ(tk::remove_abandoned_packages(handle), c.removed ? 1u : 0u) << place;
    EXPECT_EQ(!fs::exists(folder), c.removed) << place;
    if (!c.removed) {
      EXPECT_TRUE(fs::exists(folder / "installer")) << place;
    }
  }
  backend_->end_loop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedMarkTest,
    ::testing::Values(
        live_mark("installer_still_runs", [](TestProcesses&) {}, false),
        // Killed between the mark and the start: the installer never ran.
        MarkCase{"identity_never_written", [](const fs::path& f, TestProcesses&) { write_mark(f, ""); }, true},
        other_mark("no_process_has_the_pid", [](Identity& id) { id.pid = kFreePid; }, true),
        // The pid now names a later process.
        other_mark("pid_reused_by_a_process_started_later", [](Identity& id) { id.start -= 1; }, true),
        other_mark("written_in_an_earlier_boot", [](Identity& id) { id.boot.back() = id.boot.back() == '0' ? '1' : '0'; },
                   true),
        live_mark("ended_a_zombie", [](TestProcesses& p) { p.set(kLivePid, running("installer", 'Z')); }, true),
        // The fields are counted from the last parenthesis.
        live_mark("running_under_a_name_that_looks_like_a_zombies_fields",
                  [](TestProcesses& p) { p.set(kLivePid, running("x) Z 1 2 3 4 5")); }, false),
        // Its pid means something else here: nothing tells whether it runs.
        other_mark("written_in_another_pid_namespace",
                   [](Identity& id) {
                     id.pid = kFreePid;
                     id.pid_namespace = "pid:[1]";
                   },
                   false),
        // A /proc mounted with hidepid, or an installer that changed user:
        // its pid is taken, and it may well be the installer.
        live_mark("running_but_hidden",
                  [](TestProcesses& p) { p.set(kLivePid, {std::optional<std::string>{}, true}); }, false),
        live_mark("running_but_unreadable",
                  [](TestProcesses& p) { p.set(kLivePid, {tk::make_error("permission denied"), true}); }, false),
        live_mark("unreadable_and_no_process_has_the_pid",
                  [](TestProcesses& p) { p.set(kLivePid, {tk::make_error("permission denied"), false}); }, true),
        live_mark("running_with_an_unreadable_status",
                  [](TestProcesses& p) { p.set(kLivePid, {std::optional<std::string>("4000 (installer"), true}); },
                  false),
        live_mark("no_boot_id_here", [](TestProcesses& p) { p.set_boot(std::nullopt); }, false),
        // A sandbox whose /proc is its parent's.
        live_mark("no_pid_namespace_here", [](TestProcesses& p) { p.set_pid_namespace(std::nullopt); }, false),
        MarkCase{"installer_unidentified", [](const fs::path& f, TestProcesses&) { write_mark(f, "4001 unidentified\n"); },
                 false},
        MarkCase{"installer_unidentified_and_reported",
                 [](const fs::path& f, TestProcesses&) { write_mark(f, "4001 unidentified\nreported\n"); }, false},
        MarkCase{"reported_without_being_unidentified",
                 [](const fs::path& f, TestProcesses&) { write_mark(f, ended_mark() + "reported\n"); },
                 false},
        MarkCase{"not_an_identity", [](const fs::path& f, TestProcesses&) { write_mark(f, "done\n"); }, false},
        MarkCase{"an_identity_and_more",
                 [](const fs::path& f, TestProcesses&) { write_mark(f, ended_mark() + "x\n"); },
                 false},
        MarkCase{"larger_than_a_mark", [](const fs::path& f, TestProcesses&) { write_mark(f, std::string(4096, ' ')); },
                 false},
        MarkCase{"a_link_to_an_ended_installers_mark",
                 [](const fs::path& f, TestProcesses&) {
                   write_mark(f.parent_path() / "elsewhere", ended_mark());
                   fs::create_symlink(f.parent_path() / "elsewhere", f / "started");
                 },
                 false},
        MarkCase{"a_fifo",
                 [](const fs::path& f, TestProcesses&) { ASSERT_EQ(::mkfifo((f / "started").c_str(), 0600), 0); }, false},
        MarkCase{"a_folder", [](const fs::path& f, TestProcesses&) { fs::create_directory(f / "started"); }, false},
        MarkCase{"another_users_file",
                 [](const fs::path& f, TestProcesses&) {
                   write_mark(f, "");
                   ASSERT_EQ(::chown((f / "started").c_str(), 65534, 65534), 0);
                 },
                 false, true},
        MarkCase{"ended_but_holding_a_file_not_written_by_an_install",
                 [](const fs::path& f, TestProcesses&) {
                   write_mark(f, ended_mark());
                   lumivane::testing::write_file(f / "install.log", "the installer's own");
                 },
                 false}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// Started folders of another user, or behind a link, stay whatever their mark
// says, in both places.
TEST_F(UpdaterServiceTest, an_ended_installers_folder_behind_a_link_or_of_another_user_stays) {
  auto handle = app();
  test_processes_->set(kFreePid, {std::optional<std::string>{}, false});
  for (const fs::path& place : {tmp(), cache()}) {
    const fs::path victim = dir_ / ("victim-" + place.filename().string());
    lumivane::testing::write_file(victim / "installer", "#!/bin/sh\n");
    write_mark(victim, ended_mark());
    fs::create_directories(place);
    fs::create_directory_symlink(victim, place / "app-update-link00");
    const fs::path foreign = place / "app-update-nobody";
    lumivane::testing::write_file(foreign / "installer", "#!/bin/sh\n");
    write_mark(foreign, ended_mark());
    const bool have_foreign = ::chown(foreign.c_str(), 65534, 65534) == 0;

    // Without root the "foreign" folder is this user's own, and goes.
    EXPECT_EQ(tk::remove_abandoned_packages(handle), have_foreign ? 0u : 1u) << place;
    EXPECT_TRUE(fs::is_symlink(place / "app-update-link00")) << place;
    EXPECT_TRUE(fs::exists(victim / "installer")) << place;
    EXPECT_TRUE(fs::exists(victim / "started")) << place;
    if (have_foreign) {
      EXPECT_TRUE(fs::exists(foreign / "installer")) << place;
    }
  }
  backend_->end_loop();
}

// The program's cache folder is taken as the install takes it: not through a
// link, and not when another user's.
TEST_F(UpdaterServiceTest, the_clean_up_does_not_follow_a_cache_folder_that_is_a_link_or_another_users) {
  auto handle = app();
  const fs::path target = dir_ / "elsewhere";
  const fs::path shaped = target / "app-update-aBc123";
  lumivane::testing::write_file(shaped / "installer", "#!/bin/sh\n");
  fs::create_directories(cache().parent_path());
  fs::create_directory_symlink(target, cache());
  EXPECT_EQ(tk::remove_abandoned_packages(handle), 0u);
  EXPECT_TRUE(fs::exists(shaped / "installer"));

  fs::remove(cache());
  const fs::path abandoned = cache() / "app-update-aBc123";
  lumivane::testing::write_file(abandoned / "installer", "#!/bin/sh\n");
  if (::chown(cache().c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(tk::remove_abandoned_packages(handle), 0u);
    EXPECT_TRUE(fs::exists(abandoned / "installer"));
    ASSERT_EQ(::chown(cache().c_str(), ::geteuid(), ::getegid()), 0);
  }
  // Its own, it is cleaned.
  EXPECT_EQ(tk::remove_abandoned_packages(handle), 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  backend_->end_loop();
}

// Where the installer's identity cannot be read (here: no pid namespace, as
// in a sandbox whose /proc is its parent's), the installer still starts; its
// folder stays, and one start says so.
TEST_F(UpdaterServiceTest, an_installer_whose_identity_cannot_be_read_still_starts_and_its_folder_stays_reported_once) {
  lumivane::testing::LogCapture log;
  test_processes_->set_pid_namespace(std::nullopt);
  HeldInstaller installer(dir_.path());
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  auto status = tk::install_update(handle, record, bytes_of(installer.script()));
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  const pid_t pid = installer.wait_until_running();
  const fs::path folder = installer.folder();
  EXPECT_EQ(lumivane::testing::read_file(folder / "started"), std::to_string(pid) + " unidentified\n");

  // Whatever the table shows later, nothing tells when that installer ends.
  test_processes_->set_pid_namespace(TestProcesses::kPidNamespace);
  installer.end_and_reap();
  for (int start = 0; start < 3; ++start) {
    EXPECT_EQ(tk::remove_abandoned_packages(handle), 0u) << start;
    EXPECT_TRUE(fs::exists(folder / "installer")) << start;
  }
  EXPECT_EQ(log.lines("toolkit::updater"),
            std::vector<std::string>{"[WARN][toolkit::updater] dossier de mise à jour laissé en place, son installateur (pid " +
                                     std::to_string(pid) + ") ne pouvait pas être identifié: " + folder.string()});
  EXPECT_EQ(lumivane::testing::read_file(folder / "started"), std::to_string(pid) + " unidentified\nreported\n");
  backend_->end_loop();
}

// The real thing: an install by the first process of a pid namespace that
// sees its parent's /proc, as some sandboxes run programs.
TEST_F(UpdaterServiceTest, an_install_inside_a_pid_namespace_without_its_own_proc_starts_the_installer) {
  processes_ = tk::system_process_table();
  const fs::path out = dir_ / "report.txt";
  tk::UpdateRecord record = record_for(signature_);
  auto handle = app_->handle();
  const auto script = bytes_of(recording_installer(out));
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t first = ::fork();
    if (first == 0) {
      const bool ok = ::getpid() == 1 && tk::install_update(handle, record, script).ok();
      // The namespace ends with its first process: the installer must have run by then.
      ::_exit(ok && !wait_for_file(out).empty() ? 0 : 1);
    }
    int status = 0;
    ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string report = lumivane::testing::read_file(out);
  EXPECT_NE(report.find("args:--quiet\n"), std::string::npos) << report;
  EXPECT_EQ(report_field(report, "pid"), "2") << report;
  const fs::path folder = fs::path(report_field(report, "path")).parent_path();
  EXPECT_EQ(lumivane::testing::read_file(folder / "started"), "2 unidentified\n");
  EXPECT_EQ(tk::remove_abandoned_packages(handle), 0u);
  EXPECT_TRUE(fs::exists(folder / "installer"));
  backend_->end_loop();
}

// The system's table, read under a /proc that the test writes.
class SystemProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lumivane::testing::write_file(proc() / "sys/kernel/random/boot_id", std::string(TestProcesses::kBoot) + "\n");
    fs::create_directories(proc() / self() / "ns");
    fs::create_symlink(TestProcesses::kPidNamespace, proc() / self() / "ns" / "pid");
    fs::create_symlink(self(), proc() / "self");
    lumivane::testing::write_file(proc() / "4000" / "stat", stat_line(4000, "installer", 'S', 1, 777));
  }
  fs::path proc() const { return dir_ / "proc"; }
  static std::string self() { return std::to_string(::getpid()); }

  update_server::TempDir dir_;
};

TEST_F(SystemProcessTableTest, reads_the_boot_the_namespace_and_a_processs_status) {
  const auto table = tk::system_process_table(proc());
  EXPECT_EQ(table->boot_id(), TestProcesses::kBoot);
  EXPECT_EQ(table->pid_namespace(), TestProcesses::kPidNamespace);
  const auto stat = table->stat(4000);
  ASSERT_TRUE(stat.ok() && stat->has_value());
  EXPECT_EQ(**stat, stat_line(4000, "installer", 'S', 1, 777));
  const auto none = table->stat(4001);
  EXPECT_TRUE(none.ok() && !none->has_value());
}

TEST_F(SystemProcessTableTest, shows_no_namespace_where_proc_is_another_namespaces) {
  fs::remove(proc() / "self");
  fs::create_symlink(std::to_string(::getpid() + 1), proc() / "self");
  EXPECT_EQ(tk::system_process_table(proc())->pid_namespace(), std::nullopt);
  fs::remove(proc() / "self");
  EXPECT_EQ(tk::system_process_table(proc())->pid_namespace(), std::nullopt);
}

TEST_F(SystemProcessTableTest, a_status_that_is_no_regular_file_is_unreadable) {
  fs::remove(proc() / "4000" / "stat");
  ASSERT_EQ(::mkfifo((proc() / "4000" / "stat").c_str(), 0600), 0);
  EXPECT_FALSE(tk::system_process_table(proc())->stat(4000).ok());
}

// kill(2) speaks of this process's own namespace, whatever /proc shows.
TEST_F(SystemProcessTableTest, only_a_pid_that_no_process_has_may_not_exist) {
  const auto table = tk::system_process_table(proc());
  EXPECT_TRUE(table->may_exist(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(table->may_exist(child));
}

}  // namespace
