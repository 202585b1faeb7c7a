/*
 * Converts saved window states to and from a JSON object keyed by window label, and reads and
 * writes the file that holds it. load reads with a size cap, parses, then validates the entries
 * through window_from_json; save_atomically writes a synced temporary and renames it over the
 * file, and remove_stale_temporaries deletes leftovers matching the same name pattern.
 */
#include "fd_io.hpp"
#include "user_files.hpp"
#include "window_state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tk::window_state {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";

std::string errno_text() { return std::strerror(errno); }

// An absent key gives an empty optional, not an error. Unsigned JSON integers are checked against
// the maximum, signed ones against both bounds, so -1 for a uint32_t width is refused.
template <class T>
Result<std::optional<T>> integer_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::optional<T>{};
  if (!it->is_number_integer()) return make_error(std::string("\"") + key + "\" is not an integer");
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return make_error(std::string("\"") + key + "\" is out of range");
    return std::optional<T>(static_cast<T>(v));
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return make_error(std::string("\"") + key + "\" is out of range");
  }
  return std::optional<T>(static_cast<T>(v));
}

// Leaves `out` untouched when the key is absent, so the SavedWindow defaults stand.
Status bool_member(const nlohmann::json& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
  if (!it->is_boolean()) return make_error(std::string("\"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return {};
}

Result<SavedWindow> window_from_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return make_error("an entry is not an object");
  SavedWindow w;
  auto width = integer_member<std::uint32_t>(entry, "width");
  auto height = integer_member<std::uint32_t>(entry, "height");
  auto x = integer_member<std::int32_t>(entry, "x");
  auto y = integer_member<std::int32_t>(entry, "y");
  if (!width) return width.error();
  if (!height) return height.error();
  if (!x) return x.error();
  if (!y) return y.error();
  // A half-given pair is an error rather than ignored; a size of zero in either dimension is
  // refused too.
  if (width->has_value() != height->has_value()) return make_error("a size needs both width and height");
  if (width->has_value()) {
    if (**width == 0 || **height == 0) return make_error("an empty size");
    w.size = PhysicalSize{**width, **height};
  }
  if (x->has_value() != y->has_value()) return make_error("a position needs both x and y");
  if (x->has_value()) w.position = PhysicalPosition{**x, **y};
  for (auto [key, field] : {std::pair{"maximized", &w.maximized}, std::pair{"visible", &w.visible},
                            std::pair{"fullscreen", &w.fullscreen}}) {
    if (Status s = bool_member(entry, key, *field); !s) return s.error();
  }
  return w;
}


}  // namespace

// Size and position appear only when known; the three flags are always written.
nlohmann::json to_json(const SavedWindows& windows) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, w] : windows) {
    nlohmann::json entry = nlohmann::json::object();
    if (w.size) {
      entry["width"] = w.size->width;
      entry["height"] = w.size->height;
    }
    if (w.position) {
      entry["x"] = w.position->x;
      entry["y"] = w.position->y;
    }
    entry["maximized"] = w.maximized;
    entry["visible"] = w.visible;
    entry["fullscreen"] = w.fullscreen;
    doc[label] = std::move(entry);
  }
  return doc;
}

Result<SavedWindows> from_json(const nlohmann::json& document) {
  if (!document.is_object()) return make_error("the document is not an object");
  SavedWindows out;
  for (const auto& [label, entry] : document.items()) {
    auto w = window_from_json(entry);
    // The first bad entry fails the whole document, its label prefixed to the message.
    if (!w) return make_error("window \"" + label + "\": " + w.error().message);
    out.emplace(label, *w);
  }
  return out;
}

Result<SavedWindows> load(const std::filesystem::path& file) {
  auto text = user_files::read_regular_file(file, kMaxFileSize);
  if (!text) return text.error();
  if (!*text) return SavedWindows{};
  auto doc = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return make_error(file.string() + " is not valid JSON");
  auto windows = from_json(doc);
  if (!windows) return make_error(file.string() + ": " + windows.error().message);
  return windows;
}

Status save_atomically(const std::filesystem::path& file, const std::string& contents) {
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (Status made = user_files::make_private_dirs(dir); !made) return made;

  // mkostemp replaces the six trailing X's, giving e.g. state.json.tmp-a1B2c3 in the target's own
  // folder.
  std::string pattern = (dir / (file.filename().string() + std::string(kTempInfix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return make_error("cannot create a temporary file in " + dir.string() + ": " + errno_text());
  const std::string temp(name.data());

  // The message takes errno before close and unlink can change it; the temporary is always
  // removed, and `fd` is closed only while still open.
  auto fail = [&](const std::string& what) -> Status {
    std::string message = what + " " + temp + ": " + errno_text();
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return make_error(message);
  };
  // mkostemp creates the file 0600, so the mode is widened before any content is written.
  if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
  if (!io::write_all(fd, contents)) return fail("cannot write");
  if (::fsync(fd) != 0) return fail("cannot sync");
  // After a failed close the descriptor is gone anyway, so `fd` is cleared first to keep fail from
  // closing it again.
  if (::close(fd) != 0) {
    fd = -1;
    return fail("cannot close");
  }
  fd = -1;
  // Only after the data is synced and closed, so the target never names a partly written file.
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail("cannot rename");

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so folder open or sync failures go unreported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& file) {
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string prefix = file.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Exactly six characters after the prefix, the length mkostemp fills in; every error,
    // including an unreadable folder, is ignored.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace tk::window_state
