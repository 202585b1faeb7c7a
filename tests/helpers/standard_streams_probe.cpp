// Starts as the program does: standard streams made safe first, then the log
// facility (standard output and a file), then one log line. Writes a report
// to the file named by PROBE_REPORT: for each of descriptors 0, 1 and 2,
// "null" when it is /dev/null and "other" otherwise, one per line.
//
// Environment: PROBE_LOG_DIR, the log folder; PROBE_REPORT, the report file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "toolkit/app.hpp"
#include "toolkit/log.hpp"
#include "toolkit/process.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

bool is_dev_null(int fd) {
  struct stat a{};
  struct stat b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

}  // namespace

int main() {
  tk::ensure_standard_streams();
  const char* log_dir = std::getenv("PROBE_LOG_DIR");
  const char* report_path = std::getenv("PROBE_REPORT");
  if (log_dir == nullptr || report_path == nullptr) return 2;

  // Which of them is /dev/null, before anything else is opened.
  std::string report;
  for (int fd = 0; fd <= 2; ++fd) report += is_dev_null(fd) ? "null\n" : "other\n";

  tk::AppBuilder builder(tk::testing::make_memory_backend());
  tk::LogOptions options;
  options.directory = std::string(log_dir);
  options.file_name = "probe.log";
  if (!builder.add_plugin(std::make_unique<tk::LogFacility>(options))) return 3;
  tk::ApplicationContext context;
  context.config.identifier = "test.standard-streams";
  auto app = builder.build(std::move(context));
  if (!app) return 3;
  tk::log::info("probe", "the first line");

  int out = ::open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 4;
  const bool written = ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  ::close(out);
  return written ? 0 : 4;
}
