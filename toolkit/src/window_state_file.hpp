#pragma once

// Internal: the window-state file's format and its atomic replacement.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/result.hpp"
#include "toolkit/types.hpp"

namespace tk::window_state {

// What is kept of one window. Geometry is the last normal (neither maximized
// nor fullscreen) geometry: the inner size, frame excluded (for an undecorated
// window, as every file holds it, the two are the same), and the position of
// the frame's corner.
struct SavedWindow {
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool operator==(const SavedWindow&) const = default;
};

using SavedWindows = std::map<std::string, SavedWindow>;

nlohmann::json to_json(const SavedWindows& windows);
// An error for anything but an object of well-formed window entries.
Result<SavedWindows> from_json(const nlohmann::json& document);

// Far beyond any real document; a larger file is treated as corrupt.
inline constexpr std::size_t kMaxFileSize = 1u << 20;

// Absent file: an empty map. Unreadable or malformed file, or anything but a
// regular file of at most kMaxFileSize bytes: an error.
Result<SavedWindows> load(const std::filesystem::path& file);

// Writes a temporary file beside the target, syncs it, then renames it over
// the target, so a reader (or a crash) sees the old file or the new one.
Status save_atomically(const std::filesystem::path& file, const std::string& contents);

// Removes temporary files left by a writer that was killed mid-save.
void remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace tk::window_state
