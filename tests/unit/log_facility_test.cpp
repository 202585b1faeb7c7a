/*
 * Tests the log facility's line format, size limit, level filter and file handling through
 * tk::log_internal, working in a private temporary directory made by SetUp. Each test configures
 * the facility with a Config, writes records through tk::log, and reads the file back. TearDown
 * resets the facility before removing the directory. Tests that loop over cases call reset()
 * between runs, so each configure() opens the file anew. line_for gives the exact line a record
 * produces, so sizes at the limit can be computed, and StdoutCapture redirects descriptor 1 to a
 * file to see what reaches standard output.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.hpp"
#include "log_sink.hpp"
#include "toolkit/app.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace fs = std::filesystem;
using tk::log::Level;

namespace {

using lumivane::testing::read_file;
using lumivane::testing::write_file;



// Splits text into lines that keep their trailing newline. A last line without one is kept as it
// is, and empty text gives no lines; for example, "a\nb" gives "a\n" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// The current date in UTC as YYYY-MM-DD, the same form as the first bracket of a log line.
std::string utc_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Everything written to standard output while it lives goes to a file.
class StdoutCapture {
 public:
  // Flushes stdio first so that earlier buffered output does not land in the file. It then keeps a
  // duplicate of the real descriptor and points descriptor 1 at the file.
  explicit StdoutCapture(const fs::path& file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  // Can be called more than once: after the first call saved_ is -1, so the destructor does
  // nothing after an explicit restore.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

class LogFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so afterwards the array holds the created directory's
    // name. The "logs" subdirectory is not created here; either the facility or a test makes it.
    char pattern[] = "/tmp/tk-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "logs" / "app.log";
  }
  void TearDown() override {
    tk::log_internal::reset();
    fs::remove_all(dir_);
  }

  // The default limit of 40000 is the one the size cases below are built around.
  void configure_file_only(std::uint64_t limit = 40000) {
    tk::log_internal::Config config;
    config.to_stdout = false;
    config.file = file_;
    config.max_file_size = limit;
    ASSERT_TRUE(tk::log_internal::configure(config).ok());
  }

  // The full line a record would be, so that sizes can be planned exactly.
  static std::string line_for(Level level, std::string_view target, std::string_view message) {
    return tk::log_internal::format_line(level, target, message, std::chrono::system_clock::now());
  }

  fs::path dir_;
  fs::path file_;
};

// A fixed timestamp lets the whole line be compared. Each level prints as its upper-case name in
// brackets, after the date and time and before the target.
TEST_F(LogFacilityTest, a_record_is_formatted_in_utc_with_the_level_and_target_in_brackets) {
  // 2025-03-14 08:05:09 UTC
  auto when = std::chrono::system_clock::from_time_t(1741939509);
  EXPECT_EQ(tk::log_internal::format_line(Level::Info, "lumivane_desktop_lib::auth", "jeton reçu", when),
            "[2025-03-14][08:05:09][INFO][lumivane_desktop_lib::auth] jeton reçu\n");
  const std::vector<std::pair<Level, std::string>> texts = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (const auto& [level, text] : texts) {
    EXPECT_EQ(tk::log_internal::format_line(level, "t", "m", when), "[2025-03-14][08:05:09][" + text + "][t] m\n");
  }
}

// The date is read both before and after the write, so a run that crosses midnight still matches
// one of them. The hour group admits only 00 to 23.
TEST_F(LogFacilityTest, a_written_record_carries_the_current_utc_date_and_time) {
  configure_file_only();
  const std::string before = utc_date_now();
  tk::log::warn("lumivane_desktop_lib", "mise à jour {} prête ({} octets)", "1.2.0", 1234);
  const std::string after = utc_date_now();

  const std::string text = read_file(file_);
  std::smatch m;
  const std::regex line(R"(^\[(\d{4}-\d{2}-\d{2})\]\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\]\[WARN\]\[lumivane_desktop_lib\] mise à jour 1\.2\.0 prête \(1234 octets\)\n$)");
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_TRUE(m[1] == before || m[1] == after) << m[1];
}

// The new line's size is added to the existing size and compared with the limit. With 40000 -
// line.size() bytes the sum lands exactly on 40000 and the line is appended; one byte more
// restarts the file with just the new line. 39990 restarts because the line is longer than 10
// bytes, and 1 appends.
TEST_F(LogFacilityTest, a_write_that_would_pass_the_limit_starts_a_new_file_holding_only_that_line) {
  const std::string line = line_for(Level::Info, "t", "twenty-ish bytes");
  struct Case {
    std::size_t existing;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {39990, true},
      {40000 - line.size(), false},  // lands exactly on the limit
      {40000 - line.size() + 1, true},
      {1, false},
  };
  // The old content is written before configure(), so the facility finds it on opening. reset()
  // and remove() after the checks give the next case a fresh start.
  for (const auto& c : cases) {
    SCOPED_TRACE("existing " + std::to_string(c.existing));
    fs::create_directories(file_.parent_path());
    const std::string old(c.existing, 'x');
    write_file(file_, old);
    configure_file_only();
    tk::log::info("t", "twenty-ish bytes");
    const std::string text = read_file(file_);
    if (c.restarted) {
      EXPECT_EQ(text.size(), line.size());
      EXPECT_EQ(text.find('x'), std::string::npos);
      EXPECT_NE(text.find("] twenty-ish bytes\n"), std::string::npos);
    } else {
      EXPECT_EQ(text.size(), c.existing + line.size());
      EXPECT_EQ(text.substr(0, c.existing), old);
    }
    tk::log_internal::reset();
    fs::remove(file_);
  }
}

// The oversized line goes out whole into the empty file. The next write finds the file already
// over the limit and restarts it, so only "after" remains.
TEST_F(LogFacilityTest, a_single_line_longer_than_the_limit_is_written_whole_and_the_next_write_starts_afresh) {
  configure_file_only();
  const std::string big(50000, 'b');
  tk::log::info("t", "{}", big);
  const std::string first = read_file(file_);
  EXPECT_EQ(first.size(), line_for(Level::Info, "t", big).size());
  EXPECT_NE(first.find("] " + big + "\n"), std::string::npos);

  tk::log::info("t", "after");
  const std::string text = read_file(file_);
  EXPECT_EQ(lines_of(text).size(), 1u);
  EXPECT_NE(text.find("] after\n"), std::string::npos);
  EXPECT_EQ(text.find('b'), std::string::npos);
}

// On opening, a file of 40000 bytes or more is truncated to zero, while one of 39999 bytes or
// fewer is kept as it is.
TEST_F(LogFacilityTest, a_file_at_or_past_the_limit_is_restarted_when_opened_and_a_smaller_one_is_appended_to) {
  struct Case {
    std::size_t existing;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{40000, false}, {45000, false}, {39999, true}, {10, true}}) {
    SCOPED_TRACE("existing " + std::to_string(c.existing));
    fs::create_directories(file_.parent_path());
    write_file(file_, std::string(c.existing, 'x'));
    configure_file_only();
    EXPECT_EQ(fs::file_size(file_), c.kept ? c.existing : 0u);
    tk::log_internal::reset();
    fs::remove(file_);
  }
  // Appending to the kept file: the old bytes stay in front.
  fs::create_directories(file_.parent_path());
  write_file(file_, "earlier run\n");
  configure_file_only();
  tk::log::info("t", "this run");
  const std::string text = read_file(file_);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("] this run\n"), std::string::npos);
}

// With stdout enabled, records go to both the redirected descriptor and the file. The capture is
// scoped, so stdout is restored before either is read. Debug and trace records are dropped whether
// written through the helpers or through write(), and enabled() agrees.
TEST_F(LogFacilityTest, debug_and_trace_records_reach_neither_standard_output_nor_the_file) {
  const fs::path captured = dir_ / "stdout.txt";
  {
    StdoutCapture capture(captured);
    tk::log_internal::Config config;
    config.to_stdout = true;
    config.file = file_;
    ASSERT_TRUE(tk::log_internal::configure(config).ok());
    EXPECT_FALSE(tk::log::enabled(Level::Debug));
    EXPECT_FALSE(tk::log::enabled(Level::Trace));
    EXPECT_TRUE(tk::log::enabled(Level::Info));
    tk::log::debug("toolkit::app", "debug record");
    tk::log::write(Level::Debug, "lumivane_desktop_lib", "direct debug record");
    tk::log::write(Level::Trace, "lumivane_desktop_lib", "trace record");
    tk::log::info("lumivane_desktop_lib", "info record");
    tk::log::error("lumivane_desktop_lib", "error record");
  }
  for (const fs::path& target : {captured, file_}) {
    SCOPED_TRACE(target.string());
    const auto lines = lines_of(read_file(target));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[INFO][lumivane_desktop_lib] info record\n"), std::string::npos);
    EXPECT_NE(lines[1].find("[ERROR][lumivane_desktop_lib] error record\n"), std::string::npos);
  }
}

// The string is built with an explicit length of 29 so that the embedded NUL is kept. write() must
// pass every byte through unchanged, including the newline, quote, backslash and escape bytes, and
// add only the final newline.
TEST_F(LogFacilityTest, message_bytes_are_written_as_they_are) {
  configure_file_only();
  const std::string message("before\xff\x00\nafter \"quoted\" \\ \x1b[0m", 29);
  tk::log::write(Level::Info, "t", message);
  const std::string text = read_file(file_);
  ASSERT_GE(text.size(), message.size() + 1);
  EXPECT_EQ(text.substr(text.size() - message.size() - 1), message + "\n");
}

// After reset() the facility is off: enabled() is false even for errors. Records written then are
// dropped, not held for a file configured later.
TEST_F(LogFacilityTest, records_written_before_the_facility_starts_are_lost) {
  tk::log_internal::reset();
  EXPECT_FALSE(tk::log::enabled(Level::Error));
  tk::log::error("t", "too early");
  configure_file_only();
  tk::log::info("t", "in time");
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find("too early"), std::string::npos);
  EXPECT_NE(text.find("in time"), std::string::npos);
}

// Eight threads each write 300 records under a 4000-byte limit, which forces many restarts. Every
// line read back must be one complete record, and the file must not end above the limit.
TEST_F(LogFacilityTest, concurrent_writers_never_interleave_or_pass_the_limit) {
  configure_file_only(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) tk::log::info("worker", "thread {} record {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_file(file_);
  EXPECT_LE(text.size(), 4000u);
  const std::regex line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[worker\] thread [0-7] record \d+\n$)");
  auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// XDG_STATE_HOME is pointed at the temporary directory for the build, then put back as it was, or
// unset if it was absent. The expected file is state directory / identifier / logs /
// package_name.log; the display name plays no part.
TEST_F(LogFacilityTest, the_facility_writes_to_the_package_named_file_in_the_state_directory) {
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);

  tk::AppBuilder builder(tk::testing::make_memory_backend());
  tk::LogOptions options;
  options.to_stdout = false;
  ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::LogFacility>(options)).ok());
  tk::ApplicationContext context;
  context.config.identifier = "example.lumivane.desktop";
  context.package.name = "Lumivane Desktop";
  context.package.package_name = "lumivane-desktop";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.ok());
  tk::log::info("lumivane_desktop_lib", "démarré");

  if (old) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  const fs::path expected = dir_ / "state" / "example.lumivane.desktop" / "logs" / "lumivane-desktop.log";
  EXPECT_EQ(tk::paths::log_dir("example.lumivane.desktop").filename(), "logs");
  ASSERT_TRUE(fs::exists(expected));
  EXPECT_NE(read_file(expected).find("[INFO][lumivane_desktop_lib] démarré\n"), std::string::npos);
}

// Each case plants something other than a regular file at the log path. configure() must replace
// it with a new regular file and log a warning that names the path. A link's target must stay
// untouched and a dangling link's target must not be created. For the FIFO cases a FifoUnblocker
// is held around configure(), and its had_to_unblock() must stay false.
TEST_F(LogFacilityTest, the_log_never_writes_through_a_link_nor_waits_on_a_fifo) {
  const fs::path victim = dir_ / "victim.txt";
  const fs::path missing = dir_ / "created-through-a-dangling-link.txt";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::optional<fs::path> fifo;  // where a regression would wait
  };
  const fs::path elsewhere = dir_ / "f";
  const std::vector<Case> cases = {
      {"a link to another file", [&] { write_file(victim, "precious\n"); fs::create_symlink(victim, file_); }, {}},
      {"a dangling link", [&] { fs::create_symlink(missing, file_); }, {}},
      {"a link to a FIFO", [&] { ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0); fs::create_symlink(elsewhere, file_); }, elsewhere},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, file_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole directory is removed so that every case starts without a victim file, link or FIFO
    // left from the case before.
    fs::remove_all(dir_);
    fs::create_directories(file_.parent_path());
    c.plant();
    {
      std::optional<lumivane::testing::FifoUnblocker> unblocker;
      if (c.fifo) unblocker.emplace(*c.fifo, O_RDONLY);
      configure_file_only();
      if (unblocker) {
        EXPECT_FALSE(unblocker->had_to_unblock()) << "the start waited on the FIFO";
      }
    }
    tk::log::info("t", "after the check");
    tk::log_internal::reset();
    EXPECT_TRUE(lumivane::testing::is_regular_file_not_link(file_));
    const std::string text = read_file(file_);
    EXPECT_NE(text.find("[WARN][toolkit::log] replaced " + file_.string() + ", which was not a regular file\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] after the check\n"), std::string::npos) << text;
    if (fs::exists(victim)) {
      EXPECT_EQ(read_file(victim), "precious\n");
    }
    EXPECT_FALSE(fs::exists(missing));
  }
}

// The masks span none, the common group-and-other mask, and 0277, under which a default 0777
// folder would become 0500, with no write permission for the owner. Both created levels must still
// end as exactly 0700.
TEST_F(LogFacilityTest, the_log_folders_it_creates_are_private_whatever_the_umask) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(std::to_string(mask));
    fs::remove_all(dir_ / "logs");
    file_ = dir_ / "logs" / "deeper" / "app.log";
    const mode_t old = ::umask(mask);
    configure_file_only();
    ::umask(old);
    tk::log::info("t", "line");
    tk::log_internal::reset();
    EXPECT_EQ(lumivane::testing::mode_of(dir_ / "logs"), 0700u);
    EXPECT_EQ(lumivane::testing::mode_of(dir_ / "logs" / "deeper"), 0700u);
    EXPECT_NE(read_file(file_).find("] line\n"), std::string::npos);
  }
}

}  // namespace
