#pragma once

// The platform services. Each is a Plugin; the application registers them in
// the order it wants them initialised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/hand_off_gate.hpp"
#include "toolkit/log.hpp"
#include "toolkit/updater.hpp"

namespace tk {

namespace paths {
// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>).
std::filesystem::path config_dir(const std::string& identifier);
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs).
std::filesystem::path log_dir(const std::string& identifier);
// The temporary directory: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();
// $XDG_CACHE_HOME/<name> (default ~/.cache/<name>).
std::filesystem::path cache_dir(const std::string& name);
// $XDG_RUNTIME_DIR when it is a folder of this user that no other user can
// write to; otherwise a private per-user folder (0700) under the temporary
// directory, or an error when that name is a link, a file or another user's.
Result<std::filesystem::path> runtime_dir();
}  // namespace paths

// A second launch hands its arguments and working directory to the running
// instance, waits until they are handled, and exits with code 0.
class SingleInstanceService : public Plugin {
 public:
  using Callback = std::function<void(const ApplicationHandle&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstanceService(Callback callback);
  ~SingleInstanceService() override;
  std::string name() const override { return "single-instance"; }
  Status initialize(const ApplicationHandle& app) override;
  void on_exit() override;

  // The socket path for an identifier (exposed for tests).
  static Result<std::filesystem::path> socket_path(const std::string& identifier);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WindowStateFlags {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;
  bool fullscreen = true;
  bool decorations = false;
};

// Keeps each window's geometry and state by label, from one run to the next.
class WindowStateStore : public Plugin {
 public:
  explicit WindowStateStore(std::string file_name = ".window-state.json", WindowStateFlags flags = {});
  ~WindowStateStore() override;
  std::string name() const override { return "window-state"; }
  Status initialize(const ApplicationHandle& app) override;
  void on_window_created(const AppWindow& window) override;
  void on_window_event(const AppWindow& window, const WindowEvent& event) override;
  void on_exit() override;

  std::filesystem::path file_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens what pages ask for through "plugin:shell|open", when its "shell"
// setting `open` is true; with false, every request is refused and logged.
// Its page script cancels every click on a "_blank" web, mail or telephone
// link and asks to open it.
class ShellCommandService : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  Status initialize(const ApplicationHandle& app) override;
  std::vector<std::string> page_scripts() const override;
  bool invoke_command(const std::string& command, const ApplicationHandle& app, const InvokeRequest& request,
                      const InvokeResponder& responder) override;

 private:
  bool open_allowed_ = false;
};

// Opens URLs with the desktop's default handler (web browser, mail, telephony).
// Its page script sends out a click on a web, mail or telephone link that
// opens in "_blank" or is made with Ctrl or Shift, unless it was cancelled.
// Every address it hands over passes its gate (toolkit/hand_off_gate.hpp):
// one per key or button press in the input window, else one every few seconds.
class SystemOpener : public Plugin {
 public:
  // How a URL is handed to the desktop; the default asks GIO for the URL's
  // default handler. Tests pass a recording launcher and their own clock.
  using Launcher = std::function<Status(const std::string& url)>;
  // The error text of a hand-off that the gate held back.
  static constexpr std::string_view kGateRefusal = "no key or button was pressed since the last address was opened";

  explicit SystemOpener(Launcher launcher = {}, HandOffGate::Clock clock = {}, std::string input_window = "main");
  std::string name() const override { return "opener"; }
  Status initialize(const ApplicationHandle&) override { return {}; }
  std::vector<std::string> page_scripts() const override;
  // "open_url" with {"url": text}: only what the service's scope admits.
  bool invoke_command(const std::string& command, const ApplicationHandle& app, const InvokeRequest& request,
                      const InvokeResponder& responder) override;
  void on_user_input(const AppWindow& window) override;
  // Launches the default handler with the URL as parsed (a mail address
  // with only the fields a mail needs, and no fragment) and does not wait
  // for it. Only http,
  // https, mailto, tel and sms URLs are ever opened; any other text, and a
  // hand-off that the gate holds back, is refused with an error.
  Status open_url(const std::string& url);
  // Whether the gate would let a hand-off through now.
  bool would_hand_off() const;
  // Whether the user pressed a key or a button in the input window since the
  // last hand-off.
  bool pressed_since_hand_off() const;

 private:
  Status hand_off(const std::string& checked_url);

  Launcher launcher_;
  HandOffGate gate_;
  std::string input_window_;
};

// The application's deep links: URLs of the schemes listed in the
// "deep-link" settings ({"desktop": {"schemes": [...]}}). When the process's
// own command line holds such URLs, initialisation raises NEW_URL_EVENT once
// with them as a JSON array of strings.
class DeepLinkService : public Plugin {
 public:
  static constexpr std::string_view NEW_URL_EVENT = "deep-link://new-url";
  // Where the command line comes from; the default reads the process's own.
  using ArgumentSource = std::function<std::vector<std::string>()>;
  explicit DeepLinkService(ArgumentSource arguments = {});
  std::string name() const override { return "deep-link"; }
  Status initialize(const ApplicationHandle& app) override;
  // The configured schemes, lower case.
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  ArgumentSource arguments_;
  std::vector<std::string> schemes_;
};

struct UpdaterOptions {
  UpdaterTransport transport;
  std::optional<std::string> target;  // default: updater_target()
  std::shared_ptr<const ProcessTable> processes;  // default: system_process_table()
};

// Update check, signed download and installation, from the configuration's
// "updater" settings (see toolkit/updater.hpp).
class UpdaterService : public Plugin {
 public:
  explicit UpdaterService(UpdaterOptions options = {});
  std::string name() const override { return "updater"; }
  Status initialize(const ApplicationHandle& app) override;
  // A builder with the configured endpoints and the running version.
  Result<UpdateCheckBuilder> check_builder() const;
  // Null until initialised.
  std::shared_ptr<const UpdaterSession> session() const { return session_; }

 private:
  UpdaterOptions options_;
  std::shared_ptr<const UpdaterSession> session_;
  Version running_;
};

struct LogOptions {
  log::Level max_level = log::Level::Info;
  bool to_stdout = true;
  bool to_file = true;
  std::optional<std::filesystem::path> directory;  // default: paths::log_dir(identifier)
  std::optional<std::string> file_name;             // default: the package name + ".log"
  std::uint64_t max_file_size = 40000;
};

class LogFacility : public Plugin {
 public:
  explicit LogFacility(LogOptions options = {});
  ~LogFacility() override;
  std::string name() const override { return "log"; }
  Status initialize(const ApplicationHandle& app) override;

 private:
  LogOptions options_;
};

}  // namespace tk
