/*
 * Fills the package identity from built-in constants; a version text that fails to parse stops the
 * program.
 */
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "config/app_config.hpp"

namespace lumivane::config {
namespace {

// The default argument is evaluated at each call site, so the printed file and line are the
// caller's, not this function's.
[[noreturn]] void fatal_at(const std::string& message, std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "%s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
  std::abort();
}

}  // namespace

tk::PackageIdentity package_identity() {
  auto version = tk::Version::parse(PACKAGE_VERSION_TEXT);
  if (!version) fatal_at(version.error().message);
  tk::PackageIdentity p;
  p.name = std::string(PRODUCT_NAME);
  p.version = std::move(version).value();
  p.authors = "Lumivane <contact@lumivane.example>";
  p.description = "Lumivane Desktop Application";
  p.package_name = "lumivane-desktop";
  return p;
}

}  // namespace lumivane::config
