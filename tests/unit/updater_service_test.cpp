// The toolkit's updater service against a loopback HTTPS server that only the
// test's own CA vouches for, with packages signed by the minisign tool.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_files.hpp"
#include "toolkit/app.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"
#include "update_server.hpp"
#include "updater_session.hpp"

namespace {

using nlohmann::json;
using update_server::Route;
namespace fs = std::filesystem;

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

json manifest(const std::string& version, const std::string& url, const std::string& signature) {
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
};

TEST_F(UpdaterServiceTest, a_newer_version_is_found_and_its_package_downloaded_and_verified) {
  auto record = record_for(signature_);
  EXPECT_EQ(record.version, "1.2.0");
  EXPECT_EQ(record.notes, "Corrections");
  EXPECT_EQ(record.download_url, server_->url("/pkg"));
  auto bytes = tk::download_update(record);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package_);
}

TEST_F(UpdaterServiceTest, a_legacy_signature_and_a_leading_v_are_accepted) {
  auto found = check(manifest("v1.2.0", server_->url("/pkg"), update_server::sign(keys_, dir_.path(), package_, true)));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_TRUE(tk::download_update(**found).ok());
}

TEST_F(UpdaterServiceTest, versions_not_greater_or_without_this_target_announce_nothing) {
  EXPECT_FALSE(check(manifest("1.1.0", server_->url("/pkg"), signature_))->has_value());
  EXPECT_FALSE(check(manifest("1.0.9", server_->url("/pkg"), signature_))->has_value());
  EXPECT_FALSE(check(manifest("1.1.0-rc.1", server_->url("/pkg"), signature_))->has_value());
  json other = manifest("2.0.0", server_->url("/pkg"), signature_);
  other["packages"] = {{"windows-x86_64", {{"url", server_->url("/pkg")}, {"signature", signature_}}}};
  EXPECT_FALSE(check(other)->has_value());
}

TEST_F(UpdaterServiceTest, a_comparator_that_accepts_anything_takes_an_older_version) {
  auto found = check(manifest("0.9.0", server_->url("/pkg"), signature_),
                     [](const tk::Version&, const tk::Release&) { return true; });
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "0.9.0");
}

TEST_F(UpdaterServiceTest, unreadable_manifests_are_errors) {
  const std::string pkg = server_->url("/pkg");
  json no_version = manifest("1.2.0", pkg, signature_);
  no_version.erase("version");
  json no_packages = manifest("1.2.0", pkg, signature_);
  no_packages.erase("packages");
  json no_signature = manifest("1.2.0", pkg, signature_);
  no_signature["packages"][std::string(tk::updater_target())].erase("signature");
  json bad_date = manifest("1.2.0", pkg, signature_);
  bad_date["published"] = "yesterday";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"not JSON", "<html>updater</html>", "not JSON"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"no version", no_version.dump(), "no \"version\""},
      {"unparsable version", manifest("1.2", pkg, signature_).dump(), "no semantic version"},
      {"number as version", json{{"version", 12}, {"packages", json::object()}}.dump(), "not text"},
      {"no packages", no_packages.dump(), "no \"packages\""},
      {"no signature", no_signature.dump(), "no \"signature\""},
      {"bad date", bad_date.dump(), "RFC 3339"},
      {"plain http package", manifest("1.2.0", "http://127.0.0.1/pkg", signature_).dump(), "does not use https"},
      {"package is no URL", manifest("1.2.0", "pkg", signature_).dump(), "is no URL"},
      {"forged log line in the version", manifest("1.2\n[WARN] forged", pkg, signature_).dump(), "no semantic version"},
  };
  for (const auto& c : cases) {
    server_->route("/updater.json", {Route::Kind::Fixed, 200, c.body});
    auto builder = tk::new_update_check_builder(app());
    auto found = builder->build()->check();
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_NE(found.error().message.find(c.error), std::string::npos) << c.name << ": " << found.error().message;
    // Errors reach the log: nothing from the manifest may start a line there.
    EXPECT_EQ(found.error().message.find('\n'), std::string::npos) << c.name;
  }
}

// "published" is read by hand, left to right, up to a length cap.
struct PublishedDate {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const PublishedDate& c, std::ostream* out) { *out << c.name; }

class PublishedDateTest : public ::testing::TestWithParam<PublishedDate> {};

TEST_P(PublishedDateTest, is_accepted_only_as_an_rfc_3339_date_time) {
  const auto& c = GetParam();
  json m = manifest("1.2.0", "https://downloads.lumivane.example/pkg", "sig");
  m["published"] = c.text;
  auto entry = tk::parse_manifest(m.dump(), std::string(tk::updater_target()));
  EXPECT_EQ(entry.ok(), c.accepted) << (entry.ok() ? "accepted" : entry.error().message);
  if (entry.ok()) {
    EXPECT_EQ(entry->release.published, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishedDateTest,
    ::testing::Values(PublishedDate{"utc", "2026-12-01T10:00:00Z", true},
                      PublishedDate{"lower_case_t_and_z", "2026-12-01t10:00:00z", true},
                      PublishedDate{"space_for_t", "2026-12-01 10:00:00Z", true},
                      PublishedDate{"fraction_and_offset", "2026-12-01T10:00:00.123456789+05:30", true},
                      PublishedDate{"negative_offset", "2026-12-01T10:00:00-08:00", true},
                      PublishedDate{"leap_second", "2016-12-31T23:59:60Z", true},
                      PublishedDate{"leap_day", "2024-02-29T00:00:00Z", true},
                      PublishedDate{"fraction_up_to_the_cap", "2026-12-01T10:00:00." + std::string(43, '5') + "Z", true},
                      PublishedDate{"fraction_past_the_cap", "2026-12-01T10:00:00." + std::string(44, '5') + "Z", false},
                      PublishedDate{"fraction_of_200000_digits", "2026-12-01T10:00:00." + std::string(200000, '5') + "Z", false},
                      PublishedDate{"february_29_of_a_common_year", "2026-02-29T00:00:00Z", false},
                      PublishedDate{"february_29_of_1900", "1900-02-29T00:00:00Z", false},
                      PublishedDate{"april_31", "2026-04-31T00:00:00Z", false},
                      PublishedDate{"month_13", "2026-13-01T00:00:00Z", false},
                      PublishedDate{"day_0", "2026-12-00T00:00:00Z", false},
                      PublishedDate{"hour_24", "2026-12-01T24:00:00Z", false},
                      PublishedDate{"minute_60", "2026-12-01T10:60:00Z", false},
                      PublishedDate{"second_61", "2026-12-01T10:00:61Z", false},
                      PublishedDate{"offset_hour_24", "2026-12-01T10:00:00+24:00", false},
                      PublishedDate{"offset_without_colon", "2026-12-01T10:00:00+0530", false},
                      PublishedDate{"no_offset", "2026-12-01T10:00:00", false},
                      PublishedDate{"empty_fraction", "2026-12-01T10:00:00.Z", false},
                      PublishedDate{"date_only", "2026-12-01", false},
                      PublishedDate{"text_after_it", "2026-12-01T10:00:00Zjunk", false},
                      PublishedDate{"short_year", "226-12-01T10:00:00Z", false},
                      PublishedDate{"full_width_digits", "\uFF12\uFF10\uFF12\uFF16-12-01T10:00:00Z", false},
                      PublishedDate{"yesterday", "yesterday", false}),
    [](const ::testing::TestParamInfo<PublishedDate>& info) { return std::string(info.param.name); });

TEST_F(UpdaterServiceTest, the_first_endpoint_that_answers_with_a_manifest_decides) {
  server_->route("/first.json", {Route::Kind::Fixed, 503, "busy"});
  server_->route("/second.json", {Route::Kind::Fixed, 200, manifest("1.3.0", server_->url("/pkg"), signature_).dump()});
  server_->route("/third.json", {Route::Kind::Fixed, 200, manifest("1.4.0", server_->url("/pkg"), signature_).dump()});
  json settings = {{"endpoints", {server_->url("/first.json"), server_->url("/second.json"), server_->url("/third.json")}},
                   {"pubkey", keys_.pubkey_setting()}};
  auto found = tk::new_update_check_builder(app(settings))->build()->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "1.3.0");
  EXPECT_EQ(server_->hits("/third.json"), 0);

  json none = {{"endpoints", {server_->url("/first.json"), server_->url("/missing.json")}}, {"pubkey", keys_.pubkey_setting()}};
  auto failed = tk::new_update_check_builder(app(none))->build()->check();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("status 503"), std::string::npos);
  EXPECT_NE(failed.error().message.find("status 404"), std::string::npos);
}

TEST_F(UpdaterServiceTest, a_server_that_the_system_store_does_not_trust_is_refused) {
  json settings = {{"endpoints", {server_->url("/updater.json")}}, {"pubkey", keys_.pubkey_setting()}};
  server_->route("/updater.json", {Route::Kind::Fixed, 200, manifest("1.2.0", server_->url("/pkg"), signature_).dump()});
  auto backend = tk::testing::make_memory_backend();
  tk::AppBuilder builder(std::move(backend));
  ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::UpdaterService>()).ok());
  tk::ApplicationContext context;
  context.config.services["updater"] = settings;
  context.package.version = tk::Version::parse("1.1.0").value();
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built.ok());
  auto found = tk::new_update_check_builder(built->handle())->build()->check();
  EXPECT_FALSE(found.ok());
}

TEST_F(UpdaterServiceTest, endpoints_must_use_https_unless_insecure_transport_is_allowed) {
  struct Case {
    const char* url;
    bool insecure;
    bool accepted;
  } cases[] = {
      {"https://downloads.lumivane.example/updater.json", false, true},
      {"http://downloads.lumivane.example/updater.json", false, false},
      {"http://downloads.lumivane.example/updater.json", true, true},
      {"ftp://downloads.lumivane.example/updater.json", true, false},
      {"file:///tmp/updater.json", true, false},
  };
  for (const auto& c : cases) {
    auto builder = tk::new_update_check_builder(app({}, c.insecure));
    auto url = tk::Url::parse(c.url);
    ASSERT_TRUE(url.ok());
    auto result = std::move(*builder).set_update_endpoints({*url});
    EXPECT_EQ(result.ok(), c.accepted) << c.url;
  }
  EXPECT_FALSE(tk::validate_update_endpoints({"downloads.lumivane.example"}, true).ok());
  EXPECT_FALSE(tk::validate_update_endpoints({}, false).ok());
}

TEST_F(UpdaterServiceTest, packages_whose_signature_does_not_hold_are_refused) {
  auto other_keys = update_server::make_key_pair(dir_.path(), "other");
  std::string tampered_comment = signature_;
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  const auto lines_end = signature_.find('\n', signature_.find('\n') + 1);
  std::string truncated = signature_.substr(0, lines_end - 10) + signature_.substr(lines_end);
  std::string not_base64 = signature_;
  not_base64.replace(signature_.find('\n') + 5, 3, "!!!");
  std::string no_global = signature_.substr(0, signature_.rfind('\n', signature_.size() - 2) + 1) + "AAAA\n";
  server_->route("/tampered", {Route::Kind::Fixed, 200, package_ + " "});
  // Only a signature that names the configured key is worth a download.
  struct Case {
    const char* name;
    std::string signature;
    std::string path;
    const char* error;
    bool fetched;
  } cases[] = {
      {"tampered package", signature_, "/tampered", "does not verify", true},
      {"tampered trusted comment", tampered_comment, "/pkg", "trusted comment", true},
      {"another key", update_server::sign(other_keys, dir_.path(), package_), "/pkg", "expected key", false},
      {"truncated signature line", truncated, "/pkg", "malformed", false},
      {"signature line not base64", not_base64, "/pkg", "malformed", false},
      {"global signature malformed", no_global, "/pkg", "global signature is malformed", false},
      {"only two lines", signature_.substr(0, lines_end + 1), "/pkg", "not a minisign signature", false},
      {"a public key instead", lumivane::testing::read_file(keys_.public_file), "/pkg", "not a minisign signature", false},
      {"empty", "", "/pkg", "not a minisign signature", false},
  };
  for (const auto& c : cases) {
    auto record = record_for(c.signature, c.path);
    const int before = server_->hits(c.path);
    auto bytes = tk::download_update(record);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    EXPECT_EQ(server_->hits(c.path) - before, c.fetched ? 1 : 0) << c.name;
  }
}

TEST_F(UpdaterServiceTest, a_package_is_held_once_while_it_downloads_and_verifies) {
#if defined(__SANITIZE_ADDRESS__)
  // Every TLS record's freed buffer stays resident in its quarantine.
  GTEST_SKIP() << "resident memory under AddressSanitizer says nothing of the program's own";
#endif
  // Peak memory, read from the kernel's high-water mark of this process.
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.close();
  if (!reset) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  auto resident_kib = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1L;
  };
  constexpr std::size_t kSize = std::size_t{48} << 20;
  max_package_bytes_ = kSize;
  server_->route("/large", {Route::Kind::Generated, 200, "", kSize});
  auto record = record_for(update_server::sign(keys_, dir_.path(), update_server::pattern(kSize)), "/large");
  {
    std::ofstream again("/proc/self/clear_refs");
    again << "5";
  }
  const long before = resident_kib("VmRSS:");
  auto bytes = tk::download_update(record);
  const long peak = resident_kib("VmHWM:");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  ASSERT_EQ(bytes->size(), kSize);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data()), 4096), update_server::pattern(4096));
  // One package and some slack; a copy, or a buffer that grew by doubling,
  // would be twice that.
  EXPECT_LT(peak - before, static_cast<long>(kSize / 1024 * 3 / 2)) << "peak " << peak << " KiB, before " << before;
}

TEST_F(UpdaterServiceTest, downloads_that_fail_stall_or_never_end_are_errors) {
  server_->route("/gone", {Route::Kind::Fixed, 404, "gone"});
  server_->route("/stall", {Route::Kind::Stall, 200, "#!/bin/sh\n"});
  server_->route("/endless", {Route::Kind::Endless, 200, ""});
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/gone", "status 404"}, {"/stall", "stalled"}, {"/endless", "larger than"}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = tk::download_update(record_for(signature_, c.path));
    ASSERT_FALSE(bytes.ok()) << c.path;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.path << ": " << bytes.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.path;
  }
}

TEST_F(UpdaterServiceTest, the_builder_needs_endpoints_and_a_key) {
  EXPECT_FALSE(tk::new_update_check_builder(app(json{{"endpoints", json::array()}, {"pubkey", "x"}}))->build().ok());
  EXPECT_FALSE(tk::new_update_check_builder(app(json{{"endpoints", {server_->url("/u")}}}))->build().ok());
  EXPECT_FALSE(tk::parse_updater_settings(json{{"endpoints", "https://one"}}).ok());
  EXPECT_FALSE(tk::parse_updater_settings(json{{"pubkey", 3}}).ok());
  EXPECT_TRUE(tk::parse_updater_settings(json{{"endpoints", {"https://one"}}, {"pubkey", "k"}}).ok());
}

// The installer records how it was started.
std::string recording_installer(const fs::path& out) {
  return "#!/bin/sh\n"
         "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
         "{ echo \"args:$*\"; echo \"mode:$(stat -c %a \"$0\")\"; echo \"dir:$(stat -c %a \"$(dirname \"$0\")\")\";\n"
         "  echo \"sid:$(ps -o sid= -p $$ | tr -d ' ')\"; echo \"pid:$$\"; echo \"path:$0\";\n"
         "  echo \"stdin:$(readlink /proc/$$/fd/0)\"; echo \"stdout:$o\"; echo \"stderr:$e\"; } > " +
         out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n";
}

std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    const auto sid = report.substr(report.find("sid:") + 4, report.find('\n', report.find("sid:")) - report.find("sid:") - 4);
    const auto pid = report.substr(report.find("pid:") + 4, report.find('\n', report.find("pid:")) - report.find("pid:") - 4);
    EXPECT_EQ(sid, pid);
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
// from: "<pid> <start time> <boot id> <pid namespace>\n", the start time in
// clock ticks after boot as /proc/<pid>/stat gives it (its 22nd field).
struct Identity {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string boot, pid_namespace;
  std::string mark() const {
    return std::to_string(pid) + " " + std::to_string(start) + " " + boot + " " + pid_namespace + "\n";
  }
};

Identity identity_of(pid_t pid) {
  Identity id;
  id.pid = pid;
  const std::string stat = lumivane::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) id.start = std::stoull(field);
  }
  id.boot = lumivane::testing::read_file("/proc/sys/kernel/random/boot_id");
  if (!id.boot.empty() && id.boot.back() == '\n') id.boot.pop_back();
  id.pid_namespace = fs::read_symlink("/proc/self/ns/pid").string();
  return id;
}

// A child process that runs until it is dropped, under a name that looks
// like the fields that follow it in /proc/<pid>/stat (a zombie's, at that).
class LiveChild {
 public:
  LiveChild() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "x) Z 1 2 3 4 5");
      ::close(pipe_[1]);
      char c;
      (void)!::read(pipe_[0], &c, 1);
      ::_exit(0);
    }
    ::close(pipe_[0]);
  }
  ~LiveChild() {
    ::close(pipe_[1]);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The pid of a process that has ended and been waited for: for a moment,
// no process has it.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct MarkCase {
  const char* name;
  // Plants the mark (or what stands for it) in a package folder holding an
  // installer; `live` is a process that runs for the whole test.
  std::function<void(const fs::path& folder, const Identity& live)> plant;
  bool removed;
  bool needs_root = false;  // to give a file to another user
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

void write_mark(const fs::path& folder, const std::string& text) {
  lumivane::testing::write_file(folder / "started", text);
}

class StartedMarkTest : public UpdaterServiceTest, public ::testing::WithParamInterface<MarkCase> {};

// In both places; the folder goes only when its installer never ran or is
// known to have ended.
TEST_P(StartedMarkTest, decides_whether_the_folder_goes) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  auto handle = app();
  LiveChild child;
  const Identity live = identity_of(child.pid());
  ASSERT_NE(live.start, 0u);
  for (const fs::path& place : {tmp(), cache()}) {
    const fs::path folder = place / "app-update-mArK00";
    lumivane::testing::write_file(folder / "installer", "#!/bin/sh\n");
    c.plant(folder, live);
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
        MarkCase{"installer_still_runs", [](const fs::path& f, const Identity& live) { write_mark(f, live.mark()); },
                 false},
        // Killed between the mark and the start: the installer never ran.
        MarkCase{"identity_never_written", [](const fs::path& f, const Identity&) { write_mark(f, ""); }, true},
        MarkCase{"no_process_has_the_pid",
                 [](const fs::path& f, const Identity& live) {
                   Identity gone = live;
                   gone.pid = ended_pid();
                   write_mark(f, gone.mark());
                 },
                 true},
        // The pid now names a later process.
        MarkCase{"pid_reused_by_a_process_started_later",
                 [](const fs::path& f, const Identity& live) {
                   Identity earlier = live;
                   earlier.start -= 1;
                   write_mark(f, earlier.mark());
                 },
                 true},
        MarkCase{"written_in_an_earlier_boot",
                 [](const fs::path& f, const Identity& live) {
                   Identity earlier = live;
                   earlier.boot = live.boot.substr(0, 35) + (live.boot.back() == '0' ? "1" : "0");
                   write_mark(f, earlier.mark());
                 },
                 true},
        // Its pid means something else here: nothing tells whether it runs.
        MarkCase{"written_in_another_pid_namespace",
                 [](const fs::path& f, const Identity& live) {
                   Identity elsewhere = live;
                   elsewhere.pid = ended_pid();
                   elsewhere.pid_namespace = "pid:[1]";
                   write_mark(f, elsewhere.mark());
                 },
                 false},
        MarkCase{"not_an_identity", [](const fs::path& f, const Identity&) { write_mark(f, "done\n"); }, false},
        MarkCase{"an_identity_and_more",
                 [](const fs::path& f, const Identity& live) {
                   Identity gone = live;
                   gone.pid = ended_pid();
                   write_mark(f, gone.mark() + "x\n");
                 },
                 false},
        MarkCase{"larger_than_a_mark", [](const fs::path& f, const Identity&) { write_mark(f, std::string(4096, ' ')); },
                 false},
        MarkCase{"a_link_to_an_ended_installers_mark",
                 [](const fs::path& f, const Identity& live) {
                   Identity gone = live;
                   gone.pid = ended_pid();
                   write_mark(f.parent_path() / "elsewhere", gone.mark());
                   fs::create_symlink(f.parent_path() / "elsewhere", f / "started");
                 },
                 false},
        MarkCase{"a_fifo", [](const fs::path& f, const Identity&) { ASSERT_EQ(::mkfifo((f / "started").c_str(), 0600), 0); },
                 false},
        MarkCase{"a_folder", [](const fs::path& f, const Identity&) { fs::create_directory(f / "started"); }, false},
        MarkCase{"another_users_file",
                 [](const fs::path& f, const Identity&) {
                   write_mark(f, "");
                   ASSERT_EQ(::chown((f / "started").c_str(), 65534, 65534), 0);
                 },
                 false, true},
        MarkCase{"ended_but_holding_a_file_not_written_by_an_install",
                 [](const fs::path& f, const Identity& live) {
                   Identity gone = live;
                   gone.pid = ended_pid();
                   write_mark(f, gone.mark());
                   lumivane::testing::write_file(f / "install.log", "the installer's own");
                 },
                 false}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// Started folders of another user, or behind a link, stay whatever their mark
// says, in both places.
TEST_F(UpdaterServiceTest, an_ended_installers_folder_behind_a_link_or_of_another_user_stays) {
  auto handle = app();
  Identity gone = identity_of(::getpid());
  gone.pid = ended_pid();
  for (const fs::path& place : {tmp(), cache()}) {
    const fs::path victim = dir_ / ("victim-" + place.filename().string());
    lumivane::testing::write_file(victim / "installer", "#!/bin/sh\n");
    write_mark(victim, gone.mark());
    fs::create_directories(place);
    fs::create_directory_symlink(victim, place / "app-update-link00");
    const fs::path foreign = place / "app-update-nobody";
    lumivane::testing::write_file(foreign / "installer", "#!/bin/sh\n");
    write_mark(foreign, gone.mark());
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

}  // namespace
