#pragma once

// The updater's check, download and installation. A manifest endpoint
// announces a version and one signed package per target; a package is kept
// only when its minisign signature verifies against the configured key.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "toolkit/result.hpp"
#include "toolkit/semver.hpp"
#include "toolkit/url.hpp"

namespace tk {

class ApplicationHandle;

// How the updater talks HTTP. Tests point it at their own CA or switch
// certificate checks off for a loopback server; limits keep a stalled or
// endless download from hanging the updater.
struct UpdaterTransport {
  std::optional<std::filesystem::path> ca_file;  // default: the system store
  bool verify_tls = true;
  std::chrono::seconds connect_timeout{30};
  // Less than one byte per second for this long ends the transfer.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds manifest_timeout{120};
  std::chrono::seconds download_timeout{3600};
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

// What the updater reads of processes, to tell whether the installer that a
// package folder was started for still runs. The system's table reads /proc
// and asks kill(2); a test gives a table of its own.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The running boot's id, as the kernel writes it; nothing when unreadable.
  virtual std::optional<std::string> boot_id() const = 0;
  // This process's pid namespace as the kernel names it ("pid:[<inode>]"),
  // only when the table's pids are those of this process's namespace.
  virtual std::optional<std::string> pid_namespace() const = 0;
  // The text of the process's stat file: nothing when the table shows no
  // process with that pid, an error when it cannot be read.
  virtual Result<std::optional<std::string>> stat(pid_t pid) const = 0;
  // False only when it is certain that no process has the pid.
  virtual bool may_exist(pid_t pid) const = 0;
};
// The system's table, read under `proc` (where /proc is mounted).
std::shared_ptr<const ProcessTable> system_process_table(std::filesystem::path proc = "/proc");

// The settings of the "updater" entry of the configuration's services.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string install_mode = "passive";
  bool allow_insecure = false;  // "dangerousInsecureTransportProtocol"
};
// Reads the entry; a member of the wrong type is an error.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& entry);

// The announced release, as the version comparison sees it.
struct Release {
  Version version;
  std::string notes;
  std::optional<std::string> published;
};
// True when the announced release counts as an update of the running version.
using VersionComparator = std::function<bool(const Version& running, const Release& announced)>;

struct UpdaterSession;  // settings and transport shared by a check and its download

// What a check found: the announced release and this target's package.
struct UpdateRecord {
  std::string version;  // the announced version, without a leading "v"
  Version running;
  std::string notes;
  std::optional<std::string> published;
  std::string target;
  std::string download_url;
  std::string signature;  // the whole text of the package's minisign signature file
  bool relaunch_after_install = false;
  std::shared_ptr<const UpdaterSession> session;
};

class UpdateChecker;

class UpdateCheckBuilder {
 public:
  UpdateCheckBuilder(std::shared_ptr<const UpdaterSession> session, std::vector<std::string> endpoints, Version running);
  // Replaces the default comparison (announced greater than running).
  UpdateCheckBuilder& set_version_comparator(VersionComparator comparator);
  // Exactly these endpoints instead of the configured ones; refused when one
  // is not https while insecure transport is not allowed.
  Result<UpdateCheckBuilder> set_update_endpoints(std::vector<Url> endpoints) &&;
  Result<UpdateChecker> build() const;

 private:
  std::shared_ptr<const UpdaterSession> session_;
  std::vector<std::string> endpoints_;
  Version running_;
  VersionComparator comparator_;
};

class UpdateChecker {
 public:
  // The endpoints in order; the first that answers 2xx with a readable
  // manifest decides. Nothing when no newer version (or no package for this
  // target) is announced.
  Result<std::optional<UpdateRecord>> check() const;

 private:
  friend class UpdateCheckBuilder;
  std::shared_ptr<const UpdaterSession> session_;
  std::vector<Url> endpoints_;
  Version running_;
  VersionComparator comparator_;
};

// The endpoints as URLs; an error names the first that is refused.
Result<std::vector<Url>> validate_update_endpoints(const std::vector<std::string>& endpoints, bool allow_insecure);

// The package, fetched with a 2xx status and verified against the key.
Result<std::vector<std::uint8_t>> download_update(const UpdateRecord& record);

// Writes the package into a fresh private folder (in the temporary folder,
// or in the user's cache folder when programs cannot start from there), runs
// the application's clean-up, starts it detached as "<package> --<mode>"
// (plus "--relaunch" when asked) and ends the process with code 0. Returns
// only on an error, having removed what it wrote (or where a test replaced
// the process exit). An error found before the clean-up leaves it unrun.
Status install_update(const ApplicationHandle& app, const UpdateRecord& record, const std::vector<std::uint8_t>& bytes);

// Removes the package folders that installs of earlier runs left: those whose
// installer never started (failed, or killed while writing) and those whose
// installer has ended; a folder stays while the installer started from it
// runs, or for good when that installer could not be identified (logged
// once). The number removed.
std::size_t remove_abandoned_packages(const ApplicationHandle& app);

// The builder from the updater service's settings, or an error when the
// service is not registered.
Result<UpdateCheckBuilder> new_update_check_builder(const ApplicationHandle& app);

std::string format_updater_error(const Error& error);

// This build's package key: "linux-x86_64" or "linux-aarch64".
std::string_view updater_target();

namespace minisign {
// Reads a minisign signature file's text and compares the key id it names
// with the public key's: an error when it is no signature file or names
// another key. Nothing of the package is needed.
Status check_signer(const std::string& signature_text, const std::string& pubkey);
// Verifies a package against a minisign signature file's text with the
// public key (the base64 of a minisign public-key file, or its key line).
Status verify(const std::vector<std::uint8_t>& data, const std::string& signature_text, const std::string& pubkey);
}  // namespace minisign

}  // namespace tk
