#pragma once

#include <string>
#include <string_view>

#include "toolkit/updater.hpp"

namespace tk {

struct UpdaterSession {
  UpdaterSettings settings;
  UpdaterTransport transport;
  std::string target;
  // The application's package name: the user agent and the installer folder
  // carry it.
  std::string product = "app";
};

// What a manifest says for one target; nothing when it has no package for it.
struct ManifestEntry {
  Release release;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
Result<ManifestEntry> parse_manifest(std::string_view body, const std::string& target);

}  // namespace tk
