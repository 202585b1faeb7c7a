/*
 * Runs a probe program in a child process with chosen standard descriptors closed and the others
 * sent to an ordinary file, then checks what the probe reports. For each case the child rewires
 * descriptors 0 to 2, sets the probe's log directory and report path in its environment and execs
 * it. The parent then requires a zero exit, compares the report with one "null" or "other" line
 * per descriptor, and checks that the log holds the probe's first line exactly once.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

using lumivane::testing::read_file;

const std::string kProbe = std::string(LUMIVANE_BINARY_DIR) + "/tests/standard_streams_probe";

// Counts matches that do not overlap, because each search resumes past the previous match; for
// example "aa" in "aaa" counts once.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(StandardStreams, a_program_started_with_closed_standard_streams_puts_dev_null_on_them) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  char pattern[] = "/tmp/tk-streams-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The empty set is the control case, in which all three descriptors stay open.
  const std::vector<std::set<int>> cases = {{1}, {0}, {2}, {0, 1, 2}, {}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    // Each case gets its own log directory, named by the count and then the descriptors; for
    // example {0, 1, 2} gives "logs-30 1 2 ".
    const fs::path log_dir = dir / ("logs-" + std::to_string(closed.size()) + name);
    const fs::path report = dir / "report.txt";
    fs::remove(report);
    // Open streams are a file of their own, so that they are not /dev/null.
    const fs::path streams = dir / "streams.txt";

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int keep = ::open(streams.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (int fd = 0; fd <= 2; ++fd) {
        if (closed.count(fd)) {
          ::close(fd);
        } else {
          ::dup2(keep, fd);
        }
      }
      // This guard keeps the descriptor open if it is itself one of the standard ones.
      if (keep > 2) ::close(keep);
      ::setenv("PROBE_LOG_DIR", log_dir.c_str(), 1);
      ::setenv("PROBE_REPORT", report.c_str(), 1);
      ::execl(kProbe.c_str(), kProbe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    // Closed descriptors are expected to reach the probe as /dev/null, and the open ones as the
    // streams file.
    for (int fd = 0; fd <= 2; ++fd) expected += closed.count(fd) ? "null\n" : "other\n";
    EXPECT_EQ(read_file(report), expected);
    // Had the log file taken descriptor 1, the line written to standard
    // output would have landed in it too.
    EXPECT_EQ(occurrences(read_file(log_dir / "probe.log"), "] the first line\n"), 1u);
  }
  fs::remove_all(dir);
}

}  // namespace
