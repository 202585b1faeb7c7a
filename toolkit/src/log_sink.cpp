/*
 * Routes toolkit log records to stdout and to a size-capped file through spdlog sinks, formatting
 * each line itself. configure builds a new set of sinks and publishes it under g_mutex as an
 * immutable shared Targets, then sets g_max_level. log::write checks the level, takes a snapshot
 * of the current targets and hands the record to each sink. Writers hold their own shared_ptr, so
 * reconfiguring or resetting never removes a sink in the middle of a write. Until configure
 * succeeds the level is 0 and records are dropped.
 */
#include "fd_io.hpp"
#include "log_sink.hpp"
#include "user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace tk::log_internal {
namespace {

// The trailing return covers values outside the enum.
spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Error: return spdlog::level::err;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// spdlog's critical folds into Error; off and any other value become Trace.
log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return log::Level::Error;
    case spdlog::level::warn: return log::Level::Warn;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::debug: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

// Appends "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n" in UTC, to whole seconds.
void append_line(std::string& out, log::Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  out += fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, level_text(level));
  out.append(target);
  out += "] ";
  out.append(message);  // bytes as given: no escaping, NULs included
  out += '\n';
}

// Our line format, in place of spdlog's pattern language.
class LineFormatter final : public spdlog::formatter {
 public:
  // Uses append_line, so spdlog's output matches format_line byte for byte.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    append_line(line, from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), msg.time);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};


class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // base_sink calls this with its mutex held. stdout is flushed after each record.
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// One file, never past the size limit: a write that would take a non-empty
// file past it deletes the file and starts a new one under the same name.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeLimitedFileSink(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  ~SizeLimitedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Must succeed before the sink can write. Until then fd_ stays -1 and records are dropped.
  Status open() {
    if (path_.has_parent_path()) {
      if (Status dir = user_files::make_private_dirs(path_.parent_path()); !dir) {
        return make_error("cannot create the log directory: " + dir.error().message);
      }
    }
    auto fd = user_files::open_regular_for_append(path_, replaced_);
    if (!fd) return make_error("cannot open the log file: " + fd.error().message);
    fd_ = *fd;
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return make_error("cannot read the log file " + path_.string() + ": " + std::strerror(errno));
    size_ = static_cast<std::uint64_t>(st.st_size);
    // A file already at or past the limit (1 MiB in a 1 MiB limit, say) is started afresh before
    // the first write.
    if (size_ >= limit_) return restart();
    return {};
  }

  // True when something other than a regular file stood at the path and was replaced.
  bool replaced() const { return replaced_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (fd_ < 0) return;
    // An empty file always takes the record, so a 300-byte line still lands in a fresh file under
    // a 200-byte limit. If the restart fails, the record is lost and fd_ stays -1.
    if (size_ > 0 && size_ + buf.size() > limit_ && !restart().ok()) return;
    // size_ grows only on a complete write.
    if (io::write_all(fd_, std::string_view(buf.data(), buf.size()))) size_ += buf.size();
  }
  void flush_() override {}

 private:
  // fd_ and size_ are cleared before the new file is created, so a failed create leaves the sink
  // dropping records instead of writing to a closed descriptor.
  Status restart() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    auto fd = user_files::create_fresh_for_append(path_);
    if (!fd) return make_error("cannot restart the log file: " + fd.error().message);
    fd_ = *fd;
    return {};
  }

  std::filesystem::path path_;
  std::uint64_t limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool replaced_ = false;
};

struct Targets {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

std::atomic<int> g_max_level{0};  // 0: not configured, every record dropped
std::mutex g_mutex;
// Replaced as a whole, never changed in place. Readers copy the pointer under g_mutex and use it
// unlocked.
std::shared_ptr<const Targets> g_targets;

std::shared_ptr<const Targets> current_targets() {
  std::lock_guard lock(g_mutex);
  return g_targets;
}

}  // namespace

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  std::string line;
  line.reserve(32 + target.size() + message.size());
  append_line(line, level, target, message, when);
  return line;
}

// If the file cannot be opened, the previous targets and level stay in force.
Status configure(const Config& config) {
  bool replaced = false;
  auto targets = std::make_shared<Targets>();
  if (config.to_stdout) {
    auto sink = std::make_shared<StdoutSink>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    targets->sinks.push_back(std::move(sink));
  }
  if (config.file) {
    auto sink = std::make_shared<SizeLimitedFileSink>(*config.file, config.max_file_size);
    sink->set_formatter(std::make_unique<LineFormatter>());
    if (Status opened = sink->open(); !opened) return opened;
    replaced = sink->replaced();
    targets->sinks.push_back(std::move(sink));
  }
  {
    std::lock_guard lock(g_mutex);
    g_targets = std::move(targets);
  }
  // The level is raised only after the new targets are published.
  g_max_level.store(static_cast<int>(config.max_level));
  // Logged after setup, so the warning reaches the new sinks themselves.
  if (replaced) log::warn("toolkit::log", "replaced {}, which was not a regular file", config.file->string());
  return {};
}

// The level drops first so that new writes stop. A write already holding a snapshot finishes with
// it.
void reset() {
  g_max_level.store(0);
  std::lock_guard lock(g_mutex);
  g_targets.reset();
}

}  // namespace tk::log_internal

namespace tk::log {

// A relaxed load: a slightly stale level only lets through, or drops, a record during
// reconfiguration.
bool enabled(Level level) { return static_cast<int>(level) <= log_internal::g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // This snapshot keeps the sinks alive for this write even if configure or reset swaps them
  // meanwhile.
  auto targets = log_internal::current_targets();
  if (!targets) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               log_internal::to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  // Each sink takes its own lock; the sinks' order follows configure: stdout first, then the file.
  for (const auto& sink : targets->sinks) sink->log(msg);
}

}  // namespace tk::log
