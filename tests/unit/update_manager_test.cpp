// The update manager on the in-memory backend: the stage, one background
// cycle per branch against a loopback HTTPS update server, the update
// commands from each caller, and the install on close.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "test_files.hpp"
#include "toolkit/services.hpp"
#include "toolkit/thread.hpp"
#include "update_server.hpp"
#include "updater_session.hpp"
#include "updater/install_on_close.hpp"
#include "updater/stage.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_task.hpp"
#include "updater/updater_state.hpp"

namespace {

using nlohmann::json;
using update_server::Route;
using namespace lumivane::updater;
namespace fs = std::filesystem;

// logs() keeps only log lines that contain this target tag, and from each it keeps the text that
// follows the tag.
constexpr const char* kTargetTag = "[lumivane_desktop_lib::updater] ";

// Only the version is set; the other fields of the record keep their defaults.
tk::UpdateRecord record_of(const std::string& version) {
  tk::UpdateRecord r;
  r.version = version;
  return r;
}

// Fills the slot under the same staged_mutex that the updater code locks, with three package bytes
// and the given approval. The default version matches the one SetUp announces.
void stage(UpdaterState& state, bool approved, const std::string& version = "1.2.0") {
  std::lock_guard lock(state.staged_mutex);
  state.staged = StagedUpdate{record_of(version), {1, 2, 3}, approved};
}

// --- the stage -------------------------------------------------------------

TEST(UpdaterStage, the_stage_follows_the_slot_the_approval_and_ready) {
  // Each row is one combination of filled slot, approval and ready flag. An empty slot is Idle
  // whatever ready says. A filled, approved slot is Approved even when ready is false. A filled
  // slot without approval is Ready only when ready is true, and Idle otherwise.
  struct Case {
    bool staged, approved, ready;
    Stage expected;
  } cases[] = {
      {false, false, false, Stage::Idle},     {false, false, true, Stage::Idle},
      {true, false, false, Stage::Idle},      {true, false, true, Stage::Ready},
      {true, true, false, Stage::Approved},   {true, true, true, Stage::Approved},
  };
  for (const auto& c : cases) {
    UpdaterState state;
    if (c.staged) stage(state, c.approved);
    state.ready = c.ready;
    // The three flags are streamed after the failure message, so a failing row can be identified,
    // for example as 101.
    EXPECT_EQ(current_stage(state), c.expected) << c.staged << c.approved << c.ready;
  }
}

// Each stage is written as a JSON string, so dump() gives its text in quotes.
TEST(UpdaterStage, stages_serialize_as_json_strings_of_their_text) {
  struct Case {
    Stage stage;
    const char* json_text;
  } cases[] = {{Stage::Idle, "\"idle\""}, {Stage::Ready, "\"ready\""}, {Stage::Approved, "\"approved\""}};
  for (const auto& c : cases) {
    json out;
    serialize_stage(c.stage, out);
    EXPECT_EQ(out.dump(), c.json_text);
  }
}

// Withdrawal is done by clearing approved directly under the lock, and the stage falls back from
// Approved to Ready because ready is still set.
TEST(UpdaterStage, approving_then_withdrawing_goes_ready_approved_ready) {
  UpdaterState state;
  stage(state, false);
  state.ready = true;
  EXPECT_EQ(current_stage(state), Stage::Ready);
  approve_staged(state);
  EXPECT_EQ(current_stage(state), Stage::Approved);
  {
    std::lock_guard lock(state.staged_mutex);
    state.staged->approved = false;
  }
  EXPECT_EQ(current_stage(state), Stage::Ready);
}

// --- the application with a loopback update server ---------------------------

class UpdateManagerTest : public ::testing::Test {
 protected:
  // The two updater variables are cleared first so that a value left by an earlier test cannot
  // steer this one. TMPDIR and XDG_CACHE_HOME are pointed into the test directory through
  // ScopedEnv objects held in optionals, so they can be built here rather than at construction.
  // The server is given a pointer to certificate_, which is declared before server_ and therefore
  // destroyed after it. SetUp ends by announcing version 1.2.0 of a small shell script, signed
  // with the "release" key.
  void SetUp() override {
    ::unsetenv(ALWAYS_VARIABLE);
    ::unsetenv(ENDPOINT_VARIABLE);
    // Package folders are looked for and written here, never in the real /tmp.
    fs::create_directories(dir_ / "tmp");
    tmp_env_.emplace("TMPDIR", (dir_ / "tmp").string());
    cache_env_.emplace("XDG_CACHE_HOME", (dir_ / "cache").string());
    keys_ = update_server::make_key_pair(dir_.path(), "release");
    certificate_ = update_server::make_certificate(dir_.path());
    server_ = std::make_unique<update_server::Server>(&certificate_);
    package_ = "#!/bin/sh\nexit 0\n";
    server_->route("/pkg", {Route::Kind::Fixed, 200, package_});
    announce("1.2.0", update_server::sign(keys_, dir_.path(), package_));
  }
  // Variables set with ::setenv inside a test are not scoped, so they are cleared again here for
  // the next test.
  void TearDown() override {
    ::unsetenv(ALWAYS_VARIABLE);
    ::unsetenv(ENDPOINT_VARIABLE);
  }

  // Publishes a manifest naming one package under this platform's updater target. Routing the same
  // path again replaces the earlier manifest, so tests may re-announce between cycles.
  void announce(const std::string& version, const std::string& signature, const std::string& path = "/pkg",
                const std::string& manifest_path = "/updater.json") {
    json m = {{"version", version},
              {"packages", {{std::string(tk::updater_target()), {{"url", server_->url(path)}, {"signature", signature}}}}}};
    server_->route(manifest_path, {Route::Kind::Fixed, 200, m.dump()});
  }

  // A null json means the default settings: the loopback manifest endpoint, the release public key
  // and quiet install mode. Any object passed in replaces all three, which is how a test leaves
  // out the key. The options trust the test certificate and give up on a stalled transfer after
  // one second. The log facility writes only to test.log, which logs() reads. The process-exit
  // hook captures exits_ by value, so the recorder stays alive for threads that end the process
  // after the fixture is gone.
  void start(json settings = {}) {
    if (settings.is_null()) {
      settings = {{"endpoints", {server_->url("/updater.json")}},
                  {"pubkey", keys_.pubkey_setting()},
                  {"windows", {{"installMode", "quiet"}}}};
    }
    auto context = lumivane::testing::minimal_context();
    context.config.services["updater"] = settings;
    fixture_ = std::make_unique<lumivane::testing::AppFixture>(std::move(context), std::vector<std::unique_ptr<tk::Plugin>>{}, nullptr, [this](tk::AppBuilder& b) {
      tk::UpdaterOptions options;
      options.transport.ca_file = certificate_.cert_file;
      options.transport.stall_timeout = std::chrono::seconds(1);
      (void)b.add_plugin(std::make_unique<tk::UpdaterService>(options));
      tk::LogOptions log;
      log.to_stdout = false;
      log.directory = dir_.path();
      log.file_name = "test.log";
      (void)b.add_plugin(std::make_unique<tk::LogFacility>(log));
      b.set_process_exit([exits = exits_](int code) { exits->record(code); });
    });
    fixture_->start();
  }

  tk::ApplicationHandle app() { return fixture_->app(); }
  tk::testing::MemoryBackend& backend() { return fixture_->backend(); }
  // Dereferences without a check, so it needs start() to have run with the updater service
  // registered.
  UpdaterState& state() { return *app().state<UpdaterState>(); }
  // Closed windows are forgotten by their label.
  bool closed(const char* label) {
    auto* w = backend().window(label);
    return w == nullptr || w->closed;
  }

  // The update manager's records: "LEVEL message".
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    const std::string text = lumivane::testing::read_file(dir_ / "test.log");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const auto tag = line.find(kTargetTag);
      if (tag == std::string::npos) continue;
      const auto level_end = line.rfind("][", tag);
      const auto level_start = line.rfind('[', level_end - 1);
      out.push_back(line.substr(level_start + 1, level_end - level_start - 1) + " " +
                    line.substr(tag + std::string(kTargetTag).size()));
    }
    return out;
  }

  // Copies the version out under the lock, so the result stays valid after the lock is released.
  std::optional<std::string> staged_version() {
    std::lock_guard lock(state().staged_mutex);
    if (!state().staged) return std::nullopt;
    return state().staged->update.version;
  }

  // Members are destroyed in reverse order, so exits_ and fixture_ go before the server and
  // certificate, and the temporary directory, which holds the log, goes last.
  update_server::TempDir dir_;
  std::optional<update_server::ScopedEnv> tmp_env_, cache_env_;
  update_server::KeyPair keys_;
  update_server::Certificate certificate_;
  std::unique_ptr<update_server::Server> server_;
  std::string package_;
  std::unique_ptr<lumivane::testing::AppFixture> fixture_;
  // Threads of a test may end the process after the test's fixture is gone.
  struct ExitRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> codes;
    void record(int code) {
      std::lock_guard lock(mutex);
      codes.push_back(code);
      cv.notify_all();
    }
    // Returns once count codes have been recorded or ten seconds have passed, whichever comes
    // first, so callers must check the size themselves. wait_for(0) returns at once with what has
    // been recorded so far.
    std::vector<int> wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return codes.size() >= count; });
      return codes;
    }
  };
  std::shared_ptr<ExitRecorder> exits_ = std::make_shared<ExitRecorder>();
};

// With a start position of 0, rfind can only match at the very start of the string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// --- one cycle ---------------------------------------------------------------

TEST_F(UpdateManagerTest, a_cycle_that_finds_no_update_stages_nothing_and_logs_nothing) {
  announce("1.1.0", update_server::sign(keys_, dir_.path(), package_));
  start();
  run_update_cycle(app());
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_EQ(server_->hits("/pkg"), 0);
  EXPECT_FALSE(staged_version());
  EXPECT_TRUE(logs().empty());
}

// The second log line reports the package size in bytes: the length of the shell script set in
// SetUp.
TEST_F(UpdateManagerTest, a_newer_version_is_downloaded_verified_and_staged_unapproved) {
  start();
  run_update_cycle(app());
  EXPECT_EQ(logs(), (std::vector<std::string>{"INFO mise à jour 1.2.0 disponible, téléchargement",
                                              "INFO mise à jour 1.2.0 prête (" + std::to_string(package_.size()) +
                                                  " octets)"}));
  ASSERT_EQ(staged_version(), "1.2.0");
  {
    std::lock_guard lock(state().staged_mutex);
    EXPECT_EQ(std::string(state().staged->bytes.begin(), state().staged->bytes.end()), package_);
    EXPECT_FALSE(state().staged->approved);
  }
  EXPECT_TRUE(state().ready);
  EXPECT_EQ(current_stage(state()), Stage::Ready);
}

// All cases run in turn on one started application. seen holds the number of log lines so far, so
// each case must add at least one line, and its last line carries the expected prefix. Failures on
// the manifest are INFO lines, while failures after an update was found are WARN lines.
TEST_F(UpdateManagerTest, failed_checks_and_refused_downloads_stage_nothing) {
  auto other = update_server::make_key_pair(dir_.path(), "other");
  const std::string good = update_server::sign(keys_, dir_.path(), package_);
  std::string tampered_comment = good;
  // The 11 characters "timestamp:1" are replaced by "timestamp:9" inside the signature's comment.
  // The signature bytes are kept, so only the signed comment differs.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:9");
  server_->route("/tampered", {Route::Kind::Fixed, 200, package_ + "rm -rf ~\n"});
  server_->route("/gone", {Route::Kind::Fixed, 404, ""});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected_prefix;
  } cases[] = {
      {"download failure", [&] { announce("1.2.0", good, "/gone"); }, "WARN téléchargement de la mise à jour abandonné: "},
      {"bad signature", [&] { announce("1.2.0", good.substr(0, good.size() / 2)); }, "WARN téléchargement de la mise à jour abandonné: "},
      {"wrong key id", [&] { announce("1.2.0", update_server::sign(other, dir_.path(), package_)); }, "WARN téléchargement de la mise à jour abandonné: "},
      {"tampered package", [&] { announce("1.2.0", good, "/tampered"); }, "WARN téléchargement de la mise à jour abandonné: "},
      {"tampered trusted comment", [&] { announce("1.2.0", tampered_comment); }, "WARN téléchargement de la mise à jour abandonné: "},
      {"manifest not JSON", [&] { server_->route("/updater.json", {Route::Kind::Fixed, 200, "{"}); }, "INFO contrôle de mise à jour sans réponse: "},
      {"manifest unavailable", [&] { server_->route("/updater.json", {Route::Kind::Fixed, 500, ""}); }, "INFO contrôle de mise à jour sans réponse: "},
  };
  start();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    c.arrange();
    run_update_cycle(app());
    auto lines = logs();
    ASSERT_GT(lines.size(), seen) << c.name;
    EXPECT_TRUE(starts_with(lines.back(), c.expected_prefix)) << c.name << ": " << lines.back();
    seen = lines.size();
    EXPECT_FALSE(staged_version()) << c.name;
    EXPECT_FALSE(state().ready) << c.name;
  }
}

// A plain http override is refused with a warning, and the cycle still goes on to the configured
// HTTPS endpoint and stages its update.
TEST_F(UpdateManagerTest, a_plain_http_override_is_refused_and_the_configured_endpoint_checked) {
  start();
  const std::string override_url = "http://127.0.0.1:9/updater.json";
  ::setenv(ENDPOINT_VARIABLE, override_url.c_str(), 1);
  run_update_cycle(app());
  auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines[0], "WARN point d'accès de secours refusé: ")) << lines[0];
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_EQ(staged_version(), "1.2.0");
}

// The check on length makes sure a reason follows the prefix that names the unreadable value.
TEST_F(UpdateManagerTest, an_override_that_is_no_url_is_reported_and_the_configured_endpoint_checked) {
  start();
  ::setenv(ENDPOINT_VARIABLE, "downloads.lumivane.example", 1);
  run_update_cycle(app());
  auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines[0], "WARN LUMIVANE_UPDATE_ENDPOINT illisible (downloads.lumivane.example): ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("WARN LUMIVANE_UPDATE_ENDPOINT illisible (downloads.lumivane.example): ").size());
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_EQ(staged_version(), "1.2.0");
}

// The override points at a second manifest on the same server announcing 1.3.0. The configured
// manifest is never requested, and the override's version is the one staged.
TEST_F(UpdateManagerTest, an_https_override_replaces_the_configured_endpoint) {
  announce("1.3.0", update_server::sign(keys_, dir_.path(), package_), "/pkg", "/other.json");
  start();
  ::setenv(ENDPOINT_VARIABLE, server_->url("/other.json").c_str(), 1);
  run_update_cycle(app());
  EXPECT_EQ(logs().at(0), "INFO manifeste de secours: " + server_->url("/other.json"));
  EXPECT_EQ(server_->hits("/updater.json"), 0);
  EXPECT_EQ(staged_version(), "1.3.0");
}

// The test name calls this override not Unicode. No warning is logged, and the first line is the
// normal availability line from the configured endpoint.
TEST_F(UpdateManagerTest, an_override_that_is_not_unicode_is_ignored_silently) {
  start();
  ::setenv(ENDPOINT_VARIABLE, "https://\xff\xfe/updater.json", 1);
  run_update_cycle(app());
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_TRUE(starts_with(logs().at(0), "INFO mise à jour 1.2.0 disponible"));
}

// Each value gets a fresh application. The fixture is reset and the log file removed at the end of
// each pass, so the next pass's logs() starts empty. Even the empty string turns test mode on, and
// 1.0.0 is staged.
TEST_F(UpdateManagerTest, test_mode_with_any_value_accepts_an_older_version) {
  for (const char* value : {"", "1", "\xff\xfe"}) {
    SCOPED_TRACE(value);
    announce("1.0.0", update_server::sign(keys_, dir_.path(), package_));
    ::setenv(ALWAYS_VARIABLE, value, 1);
    start();
    run_update_cycle(app());
    auto lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "WARN MODE RECETTE : toute version annoncée sera acceptée");
    EXPECT_EQ(staged_version(), "1.0.0");
    fixture_.reset();
    fs::remove(dir_ / "test.log");
  }
}

// The unreadable override is dropped, yet test mode still lets the older 1.0.0 through.
TEST_F(UpdateManagerTest, test_mode_still_applies_when_the_override_is_dropped) {
  announce("1.0.0", update_server::sign(keys_, dir_.path(), package_));
  ::setenv(ALWAYS_VARIABLE, "", 1);
  ::setenv(ENDPOINT_VARIABLE, "not a url", 1);
  start();
  run_update_cycle(app());
  EXPECT_EQ(staged_version(), "1.0.0");
}

// Once an update is staged, a second cycle neither requests the manifest nor logs anything. After
// the slot is emptied by hand, postponed alone is enough to keep the hit count at 1.
TEST_F(UpdateManagerTest, a_staged_update_or_a_postponement_stops_later_cycles) {
  start();
  run_update_cycle(app());
  ASSERT_EQ(staged_version(), "1.2.0");
  const auto lines = logs().size();
  run_update_cycle(app());
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_EQ(logs().size(), lines);

  {
    std::lock_guard lock(state().staged_mutex);
    state().staged.reset();
  }
  state().postponed = true;
  run_update_cycle(app());
  EXPECT_EQ(server_->hits("/updater.json"), 1);
  EXPECT_EQ(logs().size(), lines);
}

// The settings object has no pubkey, so the cycle reports the updater as unavailable with one line
// and never contacts the server.
TEST_F(UpdateManagerTest, an_updater_without_a_key_is_reported_unavailable) {
  start(json{{"endpoints", {server_->url("/updater.json")}}});
  run_update_cycle(app());
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "WARN updater indisponible: ")) << lines[0];
  EXPECT_EQ(server_->hits("/updater.json"), 0);
}

// run_update_loop calls the wait callback before each sleep and stops when it returns false. The
// hit count recorded at each wait shows the 8-second wait coming before any check, and each
// 14400-second (4-hour) wait coming after one more check. The fourth call returns false and ends
// the loop.
TEST_F(UpdateManagerTest, the_loop_waits_8_seconds_then_4_hours_after_each_cycle) {
  announce("1.1.0", update_server::sign(keys_, dir_.path(), package_));
  start();
  std::vector<std::pair<std::chrono::seconds, int>> waits;  // duration, manifest requests so far
  run_update_loop(app(), [&](std::chrono::seconds d) {
    waits.emplace_back(d, server_->hits("/updater.json"));
    return waits.size() < 4;
  });
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<std::pair<seconds, int>>{{seconds(8), 0}, {seconds(14400), 1}, {seconds(14400), 2},
                                                        {seconds(14400), 3}}));
}

// The abandoned folder lies under the redirected TMPDIR. The callback ends the loop at its first
// wait, so only work done before that wait is observed.
TEST_F(UpdateManagerTest, the_loop_first_removes_the_package_folders_that_earlier_installs_left) {
  announce("1.1.0", update_server::sign(keys_, dir_.path(), package_));
  const fs::path abandoned = dir_ / "tmp" / "lumivane-desktop-update-a1b2c3";
  lumivane::testing::write_file(abandoned / "installer", "#!/bin/sh\n");
  start();
  bool gone_before_the_first_wait = false;
  run_update_loop(app(), [&](std::chrono::seconds) {
    gone_before_the_first_wait = !fs::exists(abandoned);
    return false;
  });
  EXPECT_TRUE(gone_before_the_first_wait);
}

// Manifests that whoever serves them (or the override) could send: each is a
// failed cycle with its line in the log, read on a thread with the update
// thread's own stack, and the next cycle works as usual.
struct HostileManifest {
  const char* name;
  // From the package URL, a signature by the configured key and one by another key.
  std::string (*text)(const std::string& url, const std::string& signature, const std::string& other_signature);
  const char* log;    // the cycle's last line starts so
  const char* error;  // and names this
  // Where set, the measure of a complexity check, not a race: a text of the
  // same size and shape that is read in linear time by any parser (arrays in
  // place of objects). The cycle may take ten times as long as reading it and
  // a second more: a manifest read in linear time takes about as long, one
  // read by a parser that walks the enclosing array each time an object
  // closes, thousands of times as long.
  std::string (*measure)(const std::string& url, const std::string& signature) = nullptr;
};

// nlohmann::json orders object keys by default, so the dumped text ends with the closing brace of
// the top-level object.
json announcement(const std::string& url, const std::string& signature) {
  return {{"version", "1.2.0"}, {"packages", {{std::string(tk::updater_target()), {{"url", url}, {"signature", signature}}}}}};
}
// Sets or replaces one top-level member and returns the whole manifest as text.
std::string with_member(const std::string& url, const std::string& signature, const char* name, json value) {
  json m = announcement(url, signature);
  m[name] = std::move(value);
  return m.dump();
}
// Sets or replaces one member of this target's package entry.
std::string with_package_member(const std::string& url, const std::string& signature, const char* name, json value) {
  json m = announcement(url, signature);
  m["packages"][std::string(tk::updater_target())][name] = std::move(value);
  return m.dump();
}
// The announcement with raw JSON text in place of a member's value.
std::string with_raw_member(const std::string& url, const std::string& signature, const char* name, const std::string& raw) {
  std::string text = announcement(url, signature).dump();
  return text.substr(0, text.size() - 1) + ",\"" + name + "\":" + raw + "}";
}

constexpr const char* kCheckFailed = "INFO contrôle de mise à jour sans réponse: ";
constexpr const char* kDownloadFailed = "WARN téléchargement de la mise à jour abandonné: ";
constexpr std::size_t kLong = 200000;
// Up to the manifest's size cap with `item`, comma-separated, as JSON text of
// at most `room` bytes.
std::string filled_with(const std::string& item, std::size_t room) {
  std::string out;
  out.reserve(room);
  while (out.size() + item.size() + 1 <= room) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}
// The cap is read from a default-constructed transport, so the cases follow whatever default the
// updater uses.
const std::size_t kManifestCap = tk::UpdaterTransport{}.max_manifest_bytes;
// Wraps the items in brackets, and the 16 bytes kept back hold the whole text under the cap.
std::string filling_the_cap(const std::string&, const std::string&, const std::string& item) {
  return "[" + filled_with(item, kManifestCap - 16) + "]";
}
// A name given twice keeps its last value.
std::string filling_the_cap_as_a_second_version(const std::string& url, const std::string& signature,
                                                const std::string& item) {
  const std::size_t room = kManifestCap - announcement(url, signature).dump().size() - 16;
  return with_raw_member(url, signature, "version", "[" + filled_with(item, room) + "]");
}

// The lambdas have generic parameters and ignore the arguments they do not need. Each case is
// expected to fail the cycle either at the check, with kCheckFailed, or at the download, with
// kDownloadFailed.
const HostileManifest kHostileManifests[] = {
    {"date_with_200000_fraction_digits",
     [](auto& u, auto& s, auto&) { return with_member(u, s, "published", "2026-12-01T10:00:00." + std::string(kLong, '1') + "Z"); },
     kCheckFailed, "RFC 3339"},
    {"date_of_200000_digits", [](auto& u, auto& s, auto&) { return with_member(u, s, "published", std::string(kLong, '9')); },
     kCheckFailed, "RFC 3339"},
    {"date_as_a_200000_digit_number", [](auto& u, auto& s, auto&) { return with_raw_member(u, s, "published", std::string(kLong, '9')); },
     kCheckFailed, "not JSON"},
    {"arrays_nested_200000_deep",
     [](auto& u, auto& s, auto&) { return with_raw_member(u, s, "extra", std::string(kLong, '[') + std::string(kLong, ']')); },
     kCheckFailed, "nested too deeply"},
    {"objects_nested_100000_deep",
     [](auto& u, auto& s, auto&) {
       // Builds kLong / 2 nested objects of the form {"a": …, with a 1 at the centre and an equal
       // number of closing braces.
       std::string nested;
       for (std::size_t i = 0; i < kLong / 2; ++i) nested += "{\"a\":";
       return with_raw_member(u, s, "extra", nested + "1" + std::string(kLong / 2, '}'));
     },
     kCheckFailed, "nested too deeply"},
    {"objects_filling_the_size_cap", [](auto& u, auto& s, auto&) { return filling_the_cap(u, s, "{}"); },
     kCheckFailed, "not a JSON object", [](auto& u, auto& s) { return filling_the_cap(u, s, "[]"); }},
    {"objects_filling_the_size_cap_as_a_second_version",
     [](auto& u, auto& s, auto&) { return filling_the_cap_as_a_second_version(u, s, "{}"); }, kCheckFailed,
     "\"version\" is not text", [](auto& u, auto& s) { return filling_the_cap_as_a_second_version(u, s, "[]"); }},
    {"unclosed_nesting", [](auto& u, auto& s, auto&) { return with_raw_member(u, s, "extra", std::string(kLong, '[')); },
     kCheckFailed, "not JSON"},
    {"version_of_900000_characters", [](auto& u, auto& s, auto&) { return with_member(u, s, "version", "1.2." + std::string(900000, '1')); },
     kCheckFailed, "no semantic version"},
    {"package_url_of_900000_characters",
     [](auto& u, auto& s, auto&) { return with_package_member(u, s, "url", "https://" + std::string(900000, '[')); },
     kCheckFailed, "is no URL"},
    {"signature_of_900000_characters",
     [](auto& u, auto& s, auto&) { return with_package_member(u, s, "signature", "untrusted comment: " + std::string(900000, 'A')); },
     kDownloadFailed, "not a minisign signature"},
    {"signature_by_another_key", [](auto& u, auto&, auto& other) { return announcement(u, other).dump(); },
     kDownloadFailed, "expected key"},
    {"manifest_past_its_size_cap", [](auto& u, auto& s, auto&) { return with_member(u, s, "notes", std::string(1 << 20, 'x')); },
     kCheckFailed, "larger than"},
    {"version_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_member(u, s, "version", json::array({1, 2, 0})); },
     kCheckFailed, "\"version\" is not text"},
    {"notes_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_member(u, s, "notes", json{{"fr", "…"}}); },
     kCheckFailed, "\"notes\" is not text"},
    {"date_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_member(u, s, "published", 20261201); },
     kCheckFailed, "\"published\" is not text"},
    {"packages_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_member(u, s, "packages", "all of them"); },
     kCheckFailed, "no \"packages\" object"},
    {"package_of_the_wrong_type",
     [](auto& u, auto& s, auto&) { return with_member(u, s, "packages", json{{std::string(tk::updater_target()), 42}}); },
     kCheckFailed, "is not an object"},
    {"url_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_package_member(u, s, "url", json{{"href", u}}); },
     kCheckFailed, "\"url\" is not text"},
    {"signature_of_the_wrong_type", [](auto& u, auto& s, auto&) { return with_package_member(u, s, "signature", 7); },
     kCheckFailed, "\"signature\" is not text"},
    {"not_an_object",
     [](auto&, auto&, auto&) {
       // A well-formed array of kLong + 1 numbers: valid JSON, but not an object.
       std::string ones;
       for (std::size_t i = 0; i < kLong; ++i) ones += "1,";
       return "[" + ones + "1]";
     },
     kCheckFailed, "not a JSON object"},
    {"ill_formed_utf8", [](auto& u, auto& s, auto&) { return with_raw_member(u, s, "notes", "\"\xff\xfe\""); },
     kCheckFailed, "not JSON"},
    {"empty", [](auto&, auto&, auto&) { return std::string(); }, kCheckFailed, "not JSON"},
    {"forged_log_line_in_the_version",
     [](auto& u, auto& s, auto&) { return with_member(u, s, "version", "1.2.0\n[2026-01-01][00:00:00][WARN][lumivane_desktop_lib::updater] forged"); },
     kCheckFailed, "no semantic version"},
};

// Google Test prints a parameter through PrintTo, so only the case's name appears in output.
void PrintTo(const HostileManifest& c, std::ostream* out) { *out << c.name; }

class HostileManifestTest : public UpdateManagerTest, public ::testing::WithParamInterface<HostileManifest> {};

// The hostile text is served as the manifest. When the case has a measure, the same-shaped text is
// first parsed directly and timed, and that parse is expected to fail too. The cycle then runs on
// a thread with the update thread's stack size, so deep nesting is read within the stack the real
// update thread has. The cycle must stay under ten times the measure plus one second: a measure of
// 0.05 s allows 1.5 s.
TEST_P(HostileManifestTest, is_a_logged_failed_cycle_on_the_update_threads_stack) {
  const auto& c = GetParam();
  const std::string good = update_server::sign(keys_, dir_.path(), package_);
  const auto other = update_server::make_key_pair(dir_.path(), "other");
  server_->route("/updater.json",
                 {Route::Kind::Fixed, 200, c.text(server_->url("/pkg"), good, update_server::sign(other, dir_.path(), package_))});
  std::chrono::steady_clock::duration measure{};
  if (c.measure != nullptr) {
    const std::string text = c.measure(server_->url("/pkg"), good);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(tk::parse_manifest(text, std::string(tk::updater_target())).ok());
    measure = std::chrono::steady_clock::now() - started;
  }
  start();
  const auto started = std::chrono::steady_clock::now();
  // The body captures this to reach app(). join() below keeps the fixture alive until the thread
  // has finished.
  auto thread = tk::spawn_thread("hostile-check", UPDATE_THREAD_STACK, [this] { run_update_cycle(app()); });
  ASSERT_TRUE(thread.ok()) << thread.error().message;
  thread->join();
  const auto took = std::chrono::steady_clock::now() - started;
  if (c.measure != nullptr) {
    using seconds = std::chrono::duration<double>;
    RecordProperty("seconds_to_read_the_measure", std::to_string(seconds(measure).count()));
    RecordProperty("seconds_for_the_cycle", std::to_string(seconds(took).count()));
    EXPECT_LT(took, 10 * measure + std::chrono::seconds(1))
        << seconds(took).count() << " s for the cycle, " << seconds(measure).count() << " s to read the measure";
  }

  const auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.back(), c.log)) << lines.back().substr(0, 300);
  EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back().substr(0, 300);
  // One line for a check, two when the download was announced: no forged
  // line, and none past the cut for outside text.
  EXPECT_EQ(lines.size(), std::string(c.log) == kCheckFailed ? 1u : 2u);
  // No line may reach 1000 characters, so the 200000- and 900000-character values must not be
  // copied whole into the log.
  for (const auto& line : lines) EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
  // The package is never requested, even in the two cases that end with a download failure.
  EXPECT_EQ(server_->hits("/pkg"), 0);
  EXPECT_FALSE(staged_version());
  EXPECT_FALSE(state().ready);

  // The program goes on: the next cycle stages a good announcement.
  announce("1.2.0", good);
  run_update_cycle(app());
  EXPECT_EQ(staged_version(), "1.2.0");
}

// Test names come from the name field, which uses only letters, digits and underscores, as Google
// Test requires.
INSTANTIATE_TEST_SUITE_P(Cases, HostileManifestTest, ::testing::ValuesIn(kHostileManifests),
                         [](const ::testing::TestParamInfo<HostileManifest>& info) { return std::string(info.param.name); });

// --- the commands ---------------------------------------------------------------

struct Answer {
  bool resolved = false;
  bool rejected = false;
  json value;
};

// The responder writes through a shared_ptr, so any copy of it stays valid. The answer is read as
// soon as handle_update_command returns, so the tests rely on commands answering before then.
// EXPECT_TRUE checks that the command was recognised.
Answer invoke(const tk::ApplicationHandle& app, const std::string& command, const std::string& caller) {
  auto answer = std::make_shared<Answer>();
  tk::CommandInvocation inv{app, {}, tk::InvokeResponder([answer](bool ok, json v) {
                              (ok ? answer->resolved : answer->rejected) = true;
                              answer->value = std::move(v);
                            })};
  inv.request.command = command;
  inv.request.web_view_label = caller;
  EXPECT_TRUE(handle_update_command(inv)) << command;
  return *answer;
}

// Callers are matched by exact label, so "Chrome", "chrome " and "MISE-A-JOUR" are refused.
// Refused callers still get a resolved answer: "idle" for the stage and null otherwise. Each
// refusal logs one warning naming the caller, except for update_close_details and
// update_install_now, which are refused silently. Every case stages 1.2.0 again and sets ready, so
// the state starts at Ready each time.
TEST_F(UpdateManagerTest, every_command_answers_each_caller_as_its_allow_list_says) {
  struct Case {
    const char* command;
    const char* caller;
    bool allowed;
    bool warns;
    json answer;
  } cases[] = {
      {"update_stage", "chrome", true, false, "ready"},
      {"update_stage", "mise-a-jour", false, true, "idle"},
      {"update_stage", "main", false, true, "idle"},
      {"update_version", "chrome", true, false, "1.2.0"},
      {"update_version", "mise-a-jour", true, false, "1.2.0"},
      {"update_version", "main", false, true, nullptr},
      {"update_approve", "mise-a-jour", false, true, nullptr},
      {"update_approve", "main", false, true, nullptr},
      {"update_postpone", "mise-a-jour", false, true, nullptr},
      {"update_postpone", "main", false, true, nullptr},
      {"update_unapprove", "main", false, true, nullptr},
      {"update_open_details", "mise-a-jour", false, true, nullptr},
      {"update_open_details", "main", false, true, nullptr},
      {"update_close_details", "chrome", false, false, nullptr},
      {"update_close_details", "main", false, false, nullptr},
      {"update_install_now", "chrome", false, false, nullptr},
      {"update_install_now", "main", false, false, nullptr},
      {"update_stage", "Chrome", false, true, "idle"},
      {"update_stage", "chrome ", false, true, "idle"},
      {"update_version", "Mise-a-jour", false, true, nullptr},
      {"update_version", "mise-a-jour ", false, true, nullptr},
      {"update_install_now", "mise-a-jour ", false, false, nullptr},
      {"update_install_now", "MISE-A-JOUR", false, false, nullptr},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from \"" + c.caller + "\"");
    stage(state(), false);
    state().ready = true;
    const auto before = logs().size();
    Answer a = invoke(app(), c.command, c.caller);
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.value, c.answer);
    auto lines = logs();
    if (c.warns) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), std::string("WARN commande de mise à jour refusée depuis « ") + c.caller + " »");
    } else {
      EXPECT_EQ(lines.size(), before);
    }
    if (!c.allowed) {
      // A refused caller leaves the state as it was.
      EXPECT_EQ(current_stage(state()), Stage::Ready);
      EXPECT_FALSE(state().postponed);
      EXPECT_FALSE(state().install_now);
    }
  }
  // Pumping runs anything the commands posted to the main thread. No details window appears and
  // the main window stays open, so none of the refused commands had a delayed effect either.
  backend().pump();
  EXPECT_FALSE(backend().window("mise-a-jour"));
  ASSERT_TRUE(backend().window("main"));
  EXPECT_FALSE(closed("main"));
}

// Withdrawal is accepted from both chrome and mise-a-jour. Postponing empties the slot, clears
// ready and sets postponed, after which the version reads null and the stage reads idle. Approving
// or withdrawing with nothing staged logs nothing.
TEST_F(UpdateManagerTest, approve_unapprove_and_postpone_change_the_stage) {
  start();
  stage(state(), false);
  state().ready = true;
  EXPECT_EQ(invoke(app(), "update_approve", "chrome").value, nullptr);
  EXPECT_EQ(invoke(app(), "update_stage", "chrome").value, "approved");
  invoke(app(), "update_unapprove", "mise-a-jour");
  EXPECT_EQ(invoke(app(), "update_stage", "chrome").value, "ready");
  invoke(app(), "update_approve", "chrome");
  invoke(app(), "update_unapprove", "chrome");
  EXPECT_EQ(current_stage(state()), Stage::Ready);
  invoke(app(), "update_postpone", "chrome");
  EXPECT_TRUE(state().postponed);
  EXPECT_FALSE(state().ready);
  EXPECT_FALSE(staged_version());
  EXPECT_EQ(invoke(app(), "update_version", "mise-a-jour").value, nullptr);
  EXPECT_EQ(invoke(app(), "update_stage", "chrome").value, "idle");
  // Approving or withdrawing with nothing staged changes nothing.
  invoke(app(), "update_approve", "chrome");
  invoke(app(), "update_unapprove", "chrome");
  EXPECT_EQ(current_stage(state()), Stage::Idle);
  EXPECT_TRUE(logs().empty());
}

// The command answers at once, and the window is built later on the main thread. The first open
// logs one line with the page URL. Operations are cleared before the second open, so "focus" being
// the only operation shows the window was reused rather than rebuilt, and no second log line
// appears.
TEST_F(UpdateManagerTest, the_details_window_opens_once_and_is_then_only_focused) {
  start();
  EXPECT_EQ(invoke(app(), "update_open_details", "chrome").value, nullptr);
  EXPECT_FALSE(backend().window("mise-a-jour"));  // built later, on the main thread
  ASSERT_TRUE(backend().pump_until([&] { return backend().window("mise-a-jour") != nullptr; }));
  auto* w = backend().window("mise-a-jour");
  EXPECT_EQ(w->attrs.title, "Mise à jour");
  EXPECT_EQ(w->attrs.width, 470.0);
  EXPECT_EQ(w->attrs.height, 280.0);
  EXPECT_FALSE(w->attrs.resizable);
  EXPECT_FALSE(w->attrs.minimizable);
  EXPECT_FALSE(w->attrs.maximizable);
  EXPECT_TRUE(w->attrs.closable);
  EXPECT_TRUE(w->attrs.decorations);
  EXPECT_TRUE(w->attrs.always_on_top);
  EXPECT_TRUE(w->attrs.skip_taskbar);
  EXPECT_TRUE(w->attrs.center);
  ASSERT_TRUE(backend().web_view("mise-a-jour"));
  EXPECT_EQ(backend().web_view("mise-a-jour")->attrs.url, "lumivane-chrome://localhost/mise-a-jour");
  const auto opened = logs();
  EXPECT_EQ(opened, (std::vector<std::string>{
                        "INFO fenêtre « mise-a-jour » ouverte sur lumivane-chrome://localhost/mise-a-jour"}));

  w->operations.clear();
  invoke(app(), "update_open_details", "chrome");
  ASSERT_TRUE(backend().pump_until([&] {
    auto* again = backend().window("mise-a-jour");
    return again && !again->operations.empty();
  }));
  EXPECT_EQ(backend().window("mise-a-jour")->operations, std::vector<std::string>{"focus"});
  EXPECT_EQ(logs(), opened);

  invoke(app(), "update_close_details", "mise-a-jour");
  backend().pump();
  EXPECT_TRUE(closed("mise-a-jour"));
}

// The details window closes even though no update was staged, while the main window stays open.
TEST_F(UpdateManagerTest, withdrawing_closes_the_details_window_even_with_nothing_staged) {
  start();
  invoke(app(), "update_open_details", "chrome");
  ASSERT_TRUE(backend().pump_until([&] { return backend().window("mise-a-jour") != nullptr; }));
  invoke(app(), "update_unapprove", "mise-a-jour");
  backend().pump();
  EXPECT_TRUE(closed("mise-a-jour"));
  EXPECT_FALSE(closed("main"));
}

// install_now is recorded and both windows close. Since nothing approved is staged, the close
// handler lets the close through and never sets closing.
TEST_F(UpdateManagerTest, install_now_with_nothing_staged_closes_both_windows_and_ends_normally) {
  start();
  invoke(app(), "update_open_details", "chrome");
  ASSERT_TRUE(backend().pump_until([&] { return backend().window("mise-a-jour") != nullptr; }));
  EXPECT_EQ(invoke(app(), "update_install_now", "mise-a-jour").value, nullptr);
  backend().pump();
  EXPECT_TRUE(state().install_now);
  EXPECT_TRUE(closed("mise-a-jour"));
  EXPECT_TRUE(closed("main"));
  // Nothing approved was staged: the close was not intercepted.
  EXPECT_FALSE(intercept_close(app()));
  EXPECT_FALSE(state().closing);
}

// The command approves what is staged; it does not empty the slot.
TEST_F(UpdateManagerTest, install_now_approves_the_staged_update) {
  start();
  stage(state(), false);
  invoke(app(), "update_install_now", "mise-a-jour");
  EXPECT_TRUE(state().install_now);
  // The main window's close handler takes it from here (the in-memory main
  // window has no handler yet, so the update is still in the slot).
  EXPECT_EQ(current_stage(state()), Stage::Approved);
}

// The application is built without the updater service, so there is no UpdaterState. The state
// commands are rejected, but update_close_details still resolves. An unknown command makes
// handle_update_command return false and leaves its empty responder unused.
TEST_F(UpdateManagerTest, commands_without_the_updater_state_answer_an_error) {
  tk::AppBuilder builder(tk::testing::make_memory_backend());
  auto built = builder.build(lumivane::testing::minimal_context());
  ASSERT_TRUE(built.ok());
  for (const char* command : {"update_stage", "update_approve", "update_postpone", "update_version",
                              "update_unapprove", "update_install_now"}) {
    EXPECT_TRUE(invoke(built->handle(), command, "chrome").rejected) << command;
  }
  EXPECT_TRUE(invoke(built->handle(), "update_close_details", "mise-a-jour").resolved);
  tk::CommandInvocation other{built->handle(), {}, {}};
  other.request.command = "update_everything";
  EXPECT_FALSE(handle_update_command(other));
}

// --- install on close --------------------------------------------------------

// The threads' hooks keep the probe alive: a thread that a faulty close
// started may outlive the test.
struct InstallProbe : std::enable_shared_from_this<InstallProbe> {
  std::mutex mutex;
  std::condition_variable cv;
  bool release_watchdog = false;
  std::vector<std::pair<std::string, bool>> installs;  // version, relaunch
  tk::Status result;

  // Each hook holds a shared_ptr to the probe. install records the version and the relaunch flag,
  // wakes any waiter, and returns the configured result.
  InstallHooks hooks() {
    InstallHooks h;
    h.install = [self = shared_from_this()](const tk::ApplicationHandle&, const tk::UpdateRecord& r,
                                            const std::vector<std::uint8_t>&) {
      std::lock_guard lock(self->mutex);
      self->installs.emplace_back(r.version, r.relaunch_after_install);
      self->cv.notify_all();
      return self->result;
    };
    // The watchdog waits until the test lets it go, or gives up on its own.
    h.sleep = [self = shared_from_this()](std::chrono::seconds) {
      std::unique_lock lock(self->mutex);
      self->cv.wait_for(lock, std::chrono::seconds(30), [&] { return self->release_watchdog; });
    };
    return h;
  }
  void release() {
    std::lock_guard lock(mutex);
    release_watchdog = true;
    cv.notify_all();
  }
  // Whether an install was asked for within the wait.
  bool installed_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, wait, [this] { return !installs.empty(); });
  }
};

// The close is let through with an empty slot and with an unapproved update, and that update stays
// staged. The half-second wait checks that no installer started. The last part shows that an
// application without UpdaterState never intercepts a close.
TEST_F(UpdateManagerTest, close_is_not_intercepted_without_an_approved_update) {
  start();
  auto probe = std::make_shared<InstallProbe>();
  EXPECT_FALSE(intercept_close(app(), probe->hooks()));
  stage(state(), false);
  EXPECT_FALSE(intercept_close(app(), probe->hooks()));
  EXPECT_EQ(staged_version(), "1.2.0");
  EXPECT_FALSE(state().closing);
  // An installer thread would have asked by now.
  EXPECT_FALSE(probe->installed_within(std::chrono::milliseconds(500)));
  probe->release();
  EXPECT_TRUE(logs().empty());

  tk::AppBuilder builder(tk::testing::make_memory_backend());
  auto bare = builder.build(lumivane::testing::minimal_context());
  EXPECT_FALSE(intercept_close(bare->handle()));
}

// For each case the close is intercepted: the update leaves the slot, closing is set and the stage
// drops to Idle. A second close goes straight through. The loop then ends with code 0 whether or
// not the install succeeds. The install receives install_now as its relaunch flag.
TEST_F(UpdateManagerTest, an_approved_update_is_taken_installed_and_the_application_ends_with_code_0) {
  struct Case {
    bool install_now;
    tk::Status result;
    std::string log;
  } cases[] = {
      {false, {}, "INFO mise à jour posée, fermeture"},
      {true, {}, "INFO mise à jour posée, fermeture"},
      {false, tk::make_error("le paquet ne démarre pas"), "WARN installation abandonnée: le paquet ne démarre pas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log + (c.install_now ? " (now)" : ""));
    start();
    auto probe = std::make_shared<InstallProbe>();
    probe->result = c.result;
    stage(state(), true);
    state().install_now = c.install_now;
    EXPECT_TRUE(intercept_close(app(), probe->hooks()));
    EXPECT_FALSE(staged_version());
    EXPECT_TRUE(state().closing);
    EXPECT_EQ(current_stage(state()), Stage::Idle);
    // A second close while the installation runs goes through.
    EXPECT_FALSE(intercept_close(app(), probe->hooks()));
    ASSERT_TRUE(backend().pump_until([&] { return backend().loop_ended(); }));
    EXPECT_EQ(backend().exit_code(), 0);
    {
      std::lock_guard lock(probe->mutex);
      EXPECT_EQ(probe->installs, (std::vector<std::pair<std::string, bool>>{{"1.2.0", c.install_now}}));
    }
    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
    // The released watchdog ends the process too (the loop is gone by then).
    const auto before = exits_->wait_for(0).size();
    probe->release();
    EXPECT_EQ(exits_->wait_for(before + 1).size(), before + 1);
    fixture_.reset();
    fs::remove(dir_ / "test.log");
  }
}

// The sleep hook records its duration and returns at once, so the watchdog fires while the
// installer is still blocked. It asks for 20 seconds and ends the loop with code 0. The installer
// is released only afterwards, and its own end still records exit code 0.
TEST_F(UpdateManagerTest, the_watchdog_ends_an_installation_that_hangs) {
  start();
  std::vector<std::chrono::seconds> slept;
  std::mutex m;
  std::condition_variable cv;
  bool installer_may_return = false;
  InstallHooks hooks;
  hooks.sleep = [&](std::chrono::seconds d) {
    std::lock_guard lock(m);
    slept.push_back(d);
  };
  hooks.install = [&](const tk::ApplicationHandle&, const tk::UpdateRecord&, const std::vector<std::uint8_t>&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return installer_may_return; });
    return tk::make_error("interrompu");
  };
  stage(state(), true);
  ASSERT_TRUE(intercept_close(app(), hooks));
  ASSERT_TRUE(backend().pump_until([&] { return backend().loop_ended(); }));
  EXPECT_EQ(backend().exit_code(), 0);
  EXPECT_EQ(logs(), std::vector<std::string>{"WARN installation trop longue, fermeture forcée"});
  {
    std::lock_guard lock(m);
    EXPECT_EQ(slept, std::vector<std::chrono::seconds>{std::chrono::seconds(20)});
    installer_may_return = true;
    cv.notify_all();
  }
  // The installer's own end after the loop is gone still ends with code 0.
  EXPECT_EQ(exits_->wait_for(1), std::vector<int>{0});
}

// With the hooks registered as managed state, intercept_close called without hooks finds and uses
// them: one install is recorded and the application exits with 0 once the watchdog is released.
TEST_F(UpdateManagerTest, registered_install_hooks_serve_the_close_handler) {
  start();
  auto probe = std::make_shared<InstallProbe>();
  ASSERT_TRUE(app().manage_state(probe->hooks()));
  ASSERT_NE(app().state<InstallHooks>(), nullptr);
  stage(state(), true);
  EXPECT_TRUE(intercept_close(app()));
  ASSERT_TRUE(backend().pump_until([&] { return backend().loop_ended(); }));
  {
    std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->installs.size(), 1u);
  }
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO mise à jour posée, fermeture"});
  probe->release();
  EXPECT_EQ(exits_->wait_for(1), std::vector<int>{0});
}

}  // namespace
