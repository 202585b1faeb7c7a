/*
 * Exercises the window state store plugin against the in-memory backend, each test in a fresh
 * temporary directory that XDG_CONFIG_HOME points at, so the state file lands at a path the test
 * knows. AppRun builds one application with the store as its only plugin. Its helpers inject
 * resize, move, state and close events into the backend as the window manager would, and exit()
 * lets the services' exit hooks write the file. Tests that span two runs keep the first AppRun in
 * an inner scope, so it has exited and is gone before the next one reads the file. The rest call
 * the window_state file functions directly: load, save_atomically, to_json/from_json and
 * remove_stale_temporaries.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_files.hpp"
#include "log_sink.hpp"
#include "toolkit/app.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"
#include "window_state_file.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tk::testing::MemoryBackend;

namespace {

using lumivane::testing::read_file;
using lumivane::testing::write_file;

// Serves both as the application's configured identifier and as the folder name under the
// configuration directory, which is why SetUp can build the expected file path from it.
constexpr const char* kIdentifier = "example.window-state.test";

// Formats a size as "WxH", so a failed expectation prints readable text: {470, 280} gives
// "470x280".
std::string size_text(tk::PhysicalSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// One run of an application holding the store, on the in-memory backend.
struct AppRun {
  MemoryBackend* backend = nullptr;
  tk::WindowStateStore* store = nullptr;
  std::optional<tk::Application> app;

  // The raw backend and store pointers are taken before their unique_ptrs are moved into the
  // builder, so the tests can still reach both objects afterwards. If the build fails, app stays
  // empty.
  AppRun() {
    auto b = tk::testing::make_memory_backend();
    backend = b.get();
    tk::AppBuilder builder(std::move(b));
    auto s = std::make_unique<tk::WindowStateStore>();
    store = s.get();
    EXPECT_TRUE(builder.add_plugin(std::move(s)).ok());
    tk::ApplicationContext context;
    // Set before build, so the store derives its file path from it, as the first test checks.
    context.config.identifier = kIdentifier;
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built.ok());
    if (built) app.emplace(std::move(*built));
  }

  tk::testing::MemoryWindow* open(const std::string& label, bool visible = true) {
    tk::WindowAttributes a;
    a.label = label;
    a.visible = visible;
    return open(a);
  }
  tk::testing::MemoryWindow* open(const tk::WindowAttributes& attributes) {
    tk::WindowBuilder wb;
    wb.attributes = attributes;
    auto w = app->handle().build_window(wb);
    EXPECT_TRUE(w.ok());
    // Returns the backend's own record for the label, not the built window, so tests can read and
    // set inner, position, maximized, fullscreen and operations directly. It is null when no
    // window with that label is open.
    return backend->window(attributes.label);
  }

  // Dereferences the lookup unchecked: the label must belong to a window that is open.
  tk::WindowId id(const std::string& label) { return *backend->window_id(label); }

  void event(const std::string& label, tk::WindowEvent e) { backend->inject_window_event(id(label), e); }
  void resized(const std::string& label, tk::PhysicalSize size) {
    tk::WindowEvent e;
    e.kind = tk::WindowEventKind::Resized;
    e.size = size;
    event(label, e);
  }
  void moved(const std::string& label, tk::PhysicalPosition position) {
    tk::WindowEvent e;
    e.kind = tk::WindowEventKind::Moved;
    e.position = position;
    event(label, e);
  }
  void state_changed(const std::string& label) {
    tk::WindowEvent e;
    e.kind = tk::WindowEventKind::StateChanged;
    event(label, e);
  }
  void close_requested(const std::string& label) {
    tk::WindowEvent e;
    e.kind = tk::WindowEventKind::CloseRequested;
    event(label, e);
  }

  // Ends the loop; the services' on_exit runs.
  void exit() {
    backend->end_loop();
    app->run();
  }
};

// Each test gets its own temporary tree, and the caller's XDG_CONFIG_HOME is put back afterwards.
class WindowStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory's path once the
    // call succeeds.
    char pattern[] = "/tmp/tk-wstate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Left empty when the variable was unset, so that TearDown unsets it again instead of setting
    // it to an empty value.
    if (old) saved_env_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // The exact path the store is expected to use: <config>/<identifier>/.window-state.json.
    file_ = dir_ / "config" / kIdentifier / ".window-state.json";
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv("XDG_CONFIG_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // Resets the logging set up by a test before its directory, and any log file in it, is
    // removed.
    tk::log_internal::reset();
    fs::remove_all(dir_);
  }

  // Throws if the file does not hold valid JSON, so a test calls it only where a save must already
  // have happened.
  json saved() { return json::parse(read_file(file_)); }

  // Starts the log after the store, as the program does, and opens "main":
  // it gets the default size, and the warning reaches the log.
  static tk::testing::MemoryWindow* open_ignoring_the_saved_state(AppRun& run, const fs::path& log_file) {
    tk::log_internal::Config config;
    config.to_stdout = false;
    config.file = log_file;
    EXPECT_TRUE(tk::log_internal::configure(config).ok());
    auto* w = run.open("main");
    EXPECT_EQ(w->inner, run.backend->next_inner_size);
    EXPECT_NE(read_file(log_file).find("[WARN][toolkit::window_state] ignoring the saved window state"), std::string::npos)
        << read_file(log_file);
    return w;
  }

  fs::path dir_;
  fs::path file_;
  std::optional<std::string> saved_env_;
};

// Both paths must follow the XDG_CONFIG_HOME that SetUp set.
TEST_F(WindowStateStoreTest, the_file_lives_in_the_configuration_directory_under_the_identifier) {
  AppRun run;
  EXPECT_EQ(run.store->file_path(), file_);
  EXPECT_EQ(tk::paths::config_dir(kIdentifier), dir_ / "config" / kIdentifier);
}

TEST_F(WindowStateStoreTest, geometry_and_state_are_restored_by_label_in_the_next_run) {
  {
    AppRun run;
    run.open("main");
    run.open("mise-a-jour");
    run.resized("main", {1000, 700});
    run.moved("main", {50, 60});
    run.resized("mise-a-jour", {500, 400});
    // The backend flag is set first and StateChanged is then injected, so the store sees the new
    // state when it reads the window.
    run.backend->window("mise-a-jour")->fullscreen = true;
    run.state_changed("mise-a-jour");
    run.exit();
  }
  auto doc = saved();
  // A normal window's entry has exactly these seven keys, and no decorations key, as the next
  // check confirms.
  EXPECT_EQ(doc["main"], json({{"width", 1000}, {"height", 700}, {"x", 50}, {"y", 60}, {"maximized", false},
                               {"visible", true}, {"fullscreen", false}}));
  EXPECT_EQ(doc["mise-a-jour"]["fullscreen"], true);
  EXPECT_FALSE(doc["main"].contains("decorations"));

  AppRun next;
  auto* main = next.open("main");
  EXPECT_EQ(main->inner, (tk::PhysicalSize{1000, 700}));
  EXPECT_EQ(main->position, (tk::PhysicalPosition{50, 60}));
  EXPECT_FALSE(main->maximized);
  auto* details = next.open("mise-a-jour");
  EXPECT_EQ(details->inner, (tk::PhysicalSize{500, 400}));
  EXPECT_TRUE(details->fullscreen);
  // "other" has no saved entry, so it keeps the backend's default size and gets nothing but the
  // show.
  auto* other = next.open("other");
  EXPECT_EQ(other->inner, next.backend->next_inner_size);
  // Only the toolkit's own first show: the store did nothing to it.
  EXPECT_EQ(other->operations, std::vector<std::string>{"show"});
}

TEST_F(WindowStateStoreTest, a_maximized_or_fullscreen_window_keeps_its_last_normal_geometry) {
  // Each pair of maximized and fullscreen flags runs in turn. The file is removed at the start of
  // each, so every iteration begins without saved state.
  for (const auto& [maximized, fullscreen] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::to_string(maximized) + "/" + std::to_string(fullscreen));
    fs::remove(file_);
    {
      AppRun run;
      auto* w = run.open("main");
      run.resized("main", {900, 600});
      run.moved("main", {30, 40});
      w->maximized = maximized;
      w->fullscreen = fullscreen;
      run.state_changed("main");
      // The 1920x1080 at 0,0 that follows the state change is the maximized or fullscreen
      // geometry; the saved entry must keep 900x600 at 30,40.
      run.resized("main", {1920, 1080});
      run.moved("main", {0, 0});
      run.close_requested("main");
      // Saved on the close itself, before the run ends.
      auto doc = saved();
      EXPECT_EQ(doc["main"]["width"], 900);
      EXPECT_EQ(doc["main"]["height"], 600);
      EXPECT_EQ(doc["main"]["x"], 30);
      EXPECT_EQ(doc["main"]["maximized"], maximized);
      EXPECT_EQ(doc["main"]["fullscreen"], fullscreen);
      run.exit();
    }
    AppRun next;
    auto* w = next.open("main");
    EXPECT_EQ(w->inner, (tk::PhysicalSize{900, 600}));
    EXPECT_EQ(w->position, (tk::PhysicalPosition{30, 40}));
    EXPECT_EQ(w->maximized, maximized);
    EXPECT_EQ(w->fullscreen, fullscreen);
    // The normal geometry is set before the window is maximized.
    std::vector<std::string> expected;
    if (maximized) expected.push_back("maximize");
    if (fullscreen) expected.push_back("fullscreen");
    expected.push_back("show");  // windows are created hidden and shown once restored
    EXPECT_EQ(w->operations, expected);
  }
}

// The window manager's frame around a decorated window is not part of what
// is restored: a size that kept it would grow the window at every opening.
TEST_F(WindowStateStoreTest, a_decorated_window_opens_at_the_same_size_however_often_it_is_opened) {
  // Runs once for a resizable window and once for a fixed-size one.
  for (bool resizable : {true, false}) {
    SCOPED_TRACE(resizable ? "resizable" : "fixed size");
    fs::remove(file_);
    tk::WindowAttributes details;
    details.label = "mise-a-jour";
    details.decorations = true;
    details.resizable = resizable;
    for (int run_number = 0; run_number < 2; ++run_number) {
      AppRun run;
      // The backend's default size for new windows. A nonzero frame is asserted so that a store
      // adding the frame would visibly grow the window.
      run.backend->next_inner_size = {470, 280};
      ASSERT_NE(run.backend->decorated_frame, (tk::PhysicalSize{0, 0}));
      // Three openings in each of two runs: all six must give 470x280, whether the size comes from
      // the default or from the file.
      for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE("run " + std::to_string(run_number) + ", opening " + std::to_string(opening));
        auto* w = run.open(details);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(size_text(w->inner), "470x280");
        // What the window manager reports once the window is mapped.
        run.resized("mise-a-jour", w->inner);
        run.moved("mise-a-jour", {725, 400});
        run.close_requested("mise-a-jour");
        // Closing removes the window from the backend, so the next opening builds it afresh and
        // goes through the restore again.
        ASSERT_EQ(run.backend->window("mise-a-jour"), nullptr);
      }
      run.exit();
      // The position is still saved and restored even though the size plays no part.
      EXPECT_EQ(saved()["mise-a-jour"]["x"], 725);
    }
  }
}

// The saved 474x322 is larger than the window's own 470x280. The window must keep its own size but
// still take the saved position, while "main" is restored in full.
TEST_F(WindowStateStoreTest, a_window_the_user_cannot_resize_keeps_its_own_size_over_a_saved_one) {
  // As earlier runs left it: the frame added to the size at every opening.
  write_file(file_, json({{"mise-a-jour", {{"width", 474}, {"height", 322}, {"x", 725}, {"y", 400}}},
                          {"main", {{"width", 1000}, {"height", 700}, {"x", 20}, {"y", 30}}}})
                        .dump());
  {
    AppRun run;
    run.backend->next_inner_size = {470, 280};
    tk::WindowAttributes details;
    details.label = "mise-a-jour";
    details.resizable = false;
    auto* w = run.open(details);
    EXPECT_EQ(size_text(w->inner), "470x280");
    EXPECT_EQ(w->position, (tk::PhysicalPosition{725, 400}));
    auto* main = run.open("main");
    EXPECT_EQ(main->inner, (tk::PhysicalSize{1000, 700}));
    run.close_requested("mise-a-jour");
    run.exit();
  }
  auto doc = saved();
  // After the close, the non-resizable window's entry carries no width or height at all, only
  // position and state.
  EXPECT_EQ(doc["mise-a-jour"], json({{"x", 725}, {"y", 400}, {"maximized", false}, {"visible", true},
                                      {"fullscreen", false}}));
  EXPECT_EQ(doc["main"]["width"], 1000);
  EXPECT_EQ(doc["main"]["height"], 700);
}

TEST_F(WindowStateStoreTest, moves_and_resizes_are_saved_while_the_application_runs) {
  AppRun run;
  run.open("main");
  run.resized("main", {640, 480});
  run.moved("main", {-20, 15});
  // Nothing the store exposes says when the save is done, so the file is polled every 10 ms for up
  // to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // Parsing with exceptions off (third argument false) turns a missing or half-written file into
    // a discarded value and one more try, not a thrown error.
    auto doc = json::parse(read_file(file_), nullptr, false);
    seen = !doc.is_discarded() && doc.contains("main") && doc["main"].value("x", 0) == -20 &&
           doc["main"].value("width", 0) == 640;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << read_file(file_);
  run.exit();
}

// No monitors are configured here. The cases fix the edges: -50000, 100000, -1200 and -900 are
// dropped, while -500 and 3000,2000 are kept. The size is restored in every case.
TEST_F(WindowStateStoreTest, a_position_far_off_screen_is_not_restored) {
  struct Case {
    tk::PhysicalPosition position;
    bool restored;
  };
  const std::vector<Case> cases = {
      {{-50000, 10}, false}, {{10, 100000}, false}, {{-1200, 10}, false}, {{10, -900}, false},
      {{-500, 10}, true},    {{3000, 2000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.position.x) + "," + std::to_string(c.position.y));
    write_file(file_, json({{"main", {{"width", 1000}, {"height", 800}, {"x", c.position.x}, {"y", c.position.y}}}}).dump());
    AppRun run;
    auto* w = run.open("main");
    EXPECT_EQ(w->inner, (tk::PhysicalSize{1000, 800}));
    // In the rejected cases this only checks that the window did not land at the saved position.
    EXPECT_EQ(w->position == c.position, c.restored);
  }
}

// On a single 1280x800 screen, a 1000x700 window saved off the right or bottom is brought to
// 1280-1000=280, 800-700=100. A 32768x32768 window is cut to the screen's 1280x800 at 0,0, and one
// already on screen keeps its place.
TEST_F(WindowStateStoreTest, a_window_saved_off_screen_or_too_large_opens_on_the_screen_and_that_is_saved) {
  struct Case {
    std::string name;
    json saved;
    tk::PhysicalSize size;
    tk::PhysicalPosition position;
  };
  const std::vector<Case> cases = {
      {"far off", {{"width", 1000}, {"height", 700}, {"x", 30000}, {"y", 30000}}, {1000, 700}, {280, 100}},
      {"right of the screen", {{"width", 1000}, {"height", 700}, {"x", 1300}, {"y", 100}}, {1000, 700}, {280, 100}},
      {"too large", {{"width", 32768}, {"height", 32768}, {"x", 0}, {"y", 0}}, {1280, 800}, {0, 0}},
      {"on the screen", {{"width", 1000}, {"height", 700}, {"x", 200}, {"y", 50}}, {1000, 700}, {200, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, json({{"main", c.saved}}).dump());
    {
      AppRun run;
      tk::Monitor screen;
      screen.size = {1280, 800};
      screen.primary = true;
      // The monitor list is set after the application is built but before "main" opens, which is
      // when the placement is checked.
      run.backend->connected_monitors = {screen};
      auto* w = run.open("main");
      EXPECT_EQ(w->inner, c.size);
      EXPECT_EQ(w->position, c.position);
      run.exit();
    }
    // What the next run starts from is the corrected placement.
    json doc = saved();
    EXPECT_EQ(doc["main"]["width"], c.size.width);
    EXPECT_EQ(doc["main"]["height"], c.size.height);
    EXPECT_EQ(doc["main"]["x"], c.position.x);
    EXPECT_EQ(doc["main"]["y"], c.position.y);
  }
}

// A window opened hidden but saved visible gets shown. One saved hidden but opened visible still
// appears, with the toolkit's single show as its only operation.
TEST_F(WindowStateStoreTest, a_window_saved_visible_is_shown_and_one_saved_hidden_still_opens) {
  write_file(file_, json({{"shown", {{"visible", true}}}, {"hidden", {{"visible", false}}}}).dump());
  AppRun run;
  auto* shown = run.open("shown", /*visible=*/false);
  EXPECT_TRUE(shown->visible);
  auto* hidden = run.open("hidden", /*visible=*/true);
  EXPECT_TRUE(hidden->visible);
  EXPECT_EQ(hidden->operations, std::vector<std::string>{"show"});
}

TEST_F(WindowStateStoreTest, a_corrupt_file_is_ignored_with_a_warning_and_rewritten_at_the_next_save) {
  // The cases are truncated JSON, non-JSON, an array at the top, a width of the wrong type, a
  // missing height, a width beyond 32 bits, an integer where a bool belongs, an entry that is not
  // an object, a negative width and very deep nesting.
  const std::vector<std::string> bad = {
      "{\"main\": {\"width\": 1000, \"hei",  // truncated by a crash
      "not json at all",
      "[1, 2]",
      "{\"main\": {\"width\": \"wide\", \"height\": 700}}",
      "{\"main\": {\"width\": 1000}}",
      "{\"main\": {\"width\": 5000000000, \"height\": 700}}",
      "{\"main\": {\"maximized\": 1}}",
      "{\"main\": 3}",
      "{\"main\": {\"width\": -1000, \"height\": 700}}",
      std::string(100000, '[') + std::string(100000, ']'),  // deeper than any parser's stack
  };
  const fs::path log_file = dir_ / "log.txt";
  for (const auto& contents : bad) {
    SCOPED_TRACE(contents);
    write_file(file_, contents);
    // The log is removed before each case so that the warning found belongs to this run; the reset
    // at the end of the loop lets the next case configure it again.
    fs::remove(log_file);
    AppRun run;
    auto* w = open_ignoring_the_saved_state(run, log_file);
    EXPECT_EQ(w->operations, std::vector<std::string>{"show"});
    run.close_requested("main");
    // The close must have rewritten the file as valid JSON holding the default size.
    auto doc = json::parse(read_file(file_), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << read_file(file_);
    EXPECT_EQ(doc["main"]["width"], run.backend->next_inner_size.width);
    run.exit();
    tk::log_internal::reset();
  }
}

// A FIFO, a link to /dev/zero, a file one byte over the cap and a link to a valid file must all be
// ignored with the warning, and replaced by a regular file when the state is saved.
TEST_F(WindowStateStoreTest, a_state_file_that_is_not_a_small_regular_file_is_ignored_with_a_warning_and_replaced) {
  const std::string good = json({{"main", {{"width", 1000}, {"height", 700}}}}).dump();
  const fs::path elsewhere = dir_ / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool fifo = false;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, true},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file_); }},
      {"a valid document past the size cap",
       [&] { write_file(file_, good + std::string(tk::window_state::kMaxFileSize + 1 - good.size(), ' ')); }},
      {"a link to a valid document", [&] { write_file(elsewhere, good); fs::create_symlink(elsewhere, file_); }},
  };
  const fs::path log_file = dir_ / "log.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole configuration tree is removed so that each case plants its entry in an empty
    // folder.
    fs::remove_all(dir_ / "config");
    fs::remove(log_file);
    fs::create_directories(file_.parent_path());
    c.plant();
    std::optional<lumivane::testing::FifoUnblocker> unblocker;
    // Reading a FIFO blocks until a writer opens it. The unblocker opens it for writing so the
    // test cannot hang, and it records whether the store's start was left waiting.
    if (c.fifo) unblocker.emplace(file_, O_WRONLY);
    AppRun run;
    if (unblocker) {
      EXPECT_FALSE(unblocker->had_to_unblock()) << "the start waited on the FIFO";
    }
    open_ignoring_the_saved_state(run, log_file);
    run.close_requested("main");
    run.exit();
    tk::log_internal::reset();
    // The entry itself is replaced by a regular file; a link's target is left alone.
    EXPECT_TRUE(lumivane::testing::is_regular_file_not_link(file_));
    auto doc = json::parse(read_file(file_), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << read_file(file_);
    EXPECT_EQ(doc["main"]["width"], run.backend->next_inner_size.width);
    // elsewhere exists only once the link case has run; its contents must be untouched, because
    // the link entry is replaced and the target is not written through.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), good);
    }
  }
}

// A file of exactly kMaxFileSize bytes loads, so the cap is inclusive.
TEST_F(WindowStateStoreTest, a_document_of_exactly_the_size_cap_is_still_read) {
  const std::string good = json({{"main", {{"width", 1000}, {"height", 700}}}}).dump();
  write_file(file_, good + std::string(tk::window_state::kMaxFileSize - good.size(), ' '));
  auto loaded = tk::window_state::load(file_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->at("main").size, (tk::PhysicalSize{1000, 700}));
}

TEST_F(WindowStateStoreTest, the_configuration_folders_it_creates_are_private_whatever_the_umask) {
  // With umask 0277, a folder created with the default mode 0777 would come out 0500, so the 0700
  // expected here must be set explicitly whatever the mask.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(std::to_string(mask));
    fs::remove_all(dir_ / "config");
    const mode_t old = ::umask(mask);
    tk::Status saved = tk::window_state::save_atomically(file_, "{}\n");
    ::umask(old);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(lumivane::testing::mode_of(dir_ / "config"), 0700u);
    EXPECT_EQ(lumivane::testing::mode_of(file_.parent_path()), 0700u);
    EXPECT_EQ(read_file(file_), "{}\n");
  }
}

TEST_F(WindowStateStoreTest, the_file_format_round_trips) {
  tk::window_state::SavedWindows windows;
  windows["main"] = {tk::PhysicalSize{1280, 800}, tk::PhysicalPosition{-5, 7}, true, false, false};
  // An entry built by its default constructor must also survive the trip unchanged.
  windows["empty"] = {};
  auto back = tk::window_state::from_json(json::parse(tk::window_state::to_json(windows).dump()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, windows);
}

// A writer killed at any moment leaves either an old or a new complete file.
TEST_F(WindowStateStoreTest, a_killed_writer_never_leaves_a_partial_file) {
  // 2000 entries make each write long enough for a kill to land in the middle of it. The width
  // n+100 (101 versus 102) makes the two documents differ.
  auto document = [](int n) {
    tk::window_state::SavedWindows windows;
    for (int i = 0; i < 2000; ++i) windows["window-" + std::to_string(i)] = {tk::PhysicalSize{100u + n, 100}, {}, false, true, false};
    return tk::window_state::to_json(windows).dump(2);
  };
  const std::string a = document(1);
  const std::string b = document(2);
  ASSERT_TRUE(tk::window_state::save_atomically(file_, a).ok());

  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns: it keeps rewriting the file, alternating between the documents,
      // until it is killed.
      for (int i = 0;; ++i) (void)tk::window_state::save_atomically(file_, i % 2 ? a : b);
    }
    // Wait until the child has replaced the file at least once, then kill it mid-flight.
    struct stat first{};
    ASSERT_EQ(::stat(file_.c_str(), &first), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat now{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::stat(file_.c_str(), &now) == 0 && now.st_ino != first.st_ino) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Fails if the deadline passed before the child managed any replacement.
    EXPECT_NE(now.st_ino, first.st_ino);

    const std::string contents = read_file(file_);
    EXPECT_TRUE(contents == a || contents == b) << "partial file of " << contents.size() << " bytes";
  }
  // The next start clears whatever temporary the killed writer left behind.
  tk::window_state::remove_stale_temporaries(file_);
  // Afterwards the folder must hold only the state file, with no leftover temporaries.
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    EXPECT_EQ(entry.path().filename(), ".window-state.json");
  }
}

}  // namespace
