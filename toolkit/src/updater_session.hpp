#pragma once

#include <memory>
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
  // Where the installer's identity is read, and its liveness later.
  std::shared_ptr<const ProcessTable> processes = system_process_table();
};

// What a manifest says for one target; nothing when it has no package for it.
struct ManifestEntry {
  Release release;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
Result<ManifestEntry> parse_manifest(std::string_view body, const std::string& target);

}  // namespace tk
