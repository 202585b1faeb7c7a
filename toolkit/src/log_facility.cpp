#include "log_sink.hpp"
#include "toolkit/services.hpp"

namespace tk {
namespace {

std::string default_file_name(const ApplicationHandle& app) {
  const PackageIdentity& package = app.package();
  if (!package.package_name.empty()) return std::string(package.package_name) + ".log";
  if (!package.name.empty()) return package.name + ".log";
  if (!app.config().identifier.empty()) return app.config().identifier + ".log";
  return "application.log";
}

}  // namespace

LogFacility::LogFacility(LogOptions options) : options_(std::move(options)) {}

// The facility is process-wide and outlives the application object: threads
// still running at the end may log until the process exits.
LogFacility::~LogFacility() = default;

Status LogFacility::initialize(const ApplicationHandle& app) {
  log_internal::Config config;
  config.max_level = options_.max_level;
  config.to_stdout = options_.to_stdout;
  config.max_file_size = options_.max_file_size;
  if (options_.to_file) {
    std::filesystem::path dir = options_.directory ? *options_.directory : paths::log_dir(app.config().identifier);
    config.file = dir / (options_.file_name ? *options_.file_name : default_file_name(app));
  }
  return log_internal::configure(config);
}

}  // namespace tk
