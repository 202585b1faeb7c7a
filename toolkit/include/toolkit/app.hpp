#pragma once

// The toolkit's public face: application builder, application, and the
// cheap-to-clone handles found again by label. Handles never dangle: a handle
// whose window or web view is gone answers "not found".
//
// Threads: every handle method may be called from any thread. On the main
// thread it runs at once; elsewhere, operations are posted to the main thread
// (fire-and-forget ones return as soon as they are queued, queries wait for
// the answer) and fail once the event loop has ended.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/access_rules.hpp"
#include "toolkit/backend.hpp"
#include "toolkit/config.hpp"
#include "toolkit/result.hpp"
#include "toolkit/types.hpp"

namespace tk {

// The origin under which the embedded asset table is served. The engine
// serves custom schemes directly, so the pages live at SHELL_SCHEME://localhost/
// and nowhere else (an http "*.localhost" host is loopback, open to any local
// program).
inline constexpr std::string_view SHELL_SCHEME = "webshell";
// The URL of a page of the asset table ("index.html" -> webshell://localhost/index.html).
std::string shell_page_url(std::string_view path);

struct ApplicationContext {
  ApplicationConfig config;
  std::unique_ptr<AssetTable> assets;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  PackageIdentity package;
  AccessRules access;
  std::optional<std::string> global_script;

  ApplicationContext() = default;
  ApplicationContext(ApplicationContext&&) = default;
  ApplicationContext& operator=(ApplicationContext&&) = default;
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;
};

// A page's call of an application command through the page bridge.
struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string web_view_label;
  std::string window_label;
  std::string origin;
};

class InvokeResponder {
 public:
  InvokeResponder() = default;
  explicit InvokeResponder(std::function<void(bool ok, nlohmann::json)> deliver);
  // Exactly one answer reaches the page; later calls do nothing.
  void resolve(nlohmann::json value) const;
  void reject(std::string message) const;

 private:
  std::shared_ptr<std::function<void(bool, nlohmann::json)>> deliver_;
};

class AppCore;           // internal
struct ApplicationOwner;  // internal
class AppWindow;
class WebViewHandle;
class ApplicationHandle;

using WindowEventHandler = std::function<void(const WindowEvent&, bool& keep_open)>;

// The engine's own history operations of one web view, past the toolkit's
// abstraction. Valid only while WebViewHandle::with_native runs its closure.
class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  virtual Status go_back() = 0;
  virtual Status go_forward() = 0;
  virtual Status reload() = 0;
  virtual Result<bool> can_go_back() = 0;
  virtual Result<bool> can_go_forward() = 0;
  virtual Status set_swipe_navigation(bool enabled) = 0;
};

class WebViewHandle {
 public:
  const std::string& label() const { return label_; }
  Status eval(const std::string& script) const;      // no result awaited
  Status navigate(const std::string& url) const;
  Result<std::string> url() const;
  Status set_bounds(LogicalRect bounds) const;
  Result<LogicalRect> bounds() const;
  Status focus() const;
  Status go_back() const;
  Status go_forward() const;
  Status reload() const;
  Result<bool> can_go_back() const;
  Result<bool> can_go_forward() const;
  Status set_swipe_navigation(bool enabled) const;
  std::optional<AppWindow> window() const;
  // Runs f with the native web view on the main thread (at once when called
  // there) and returns once it ran; fails when the web view or the event loop is gone.
  Status with_native(const std::function<void(NativeWebView&)>& f) const;

 private:
  friend class AppCore;
  WebViewHandle(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class AppWindow {
 public:
  const std::string& label() const { return label_; }
  Status show() const;
  Status hide() const;
  Status focus() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status set_fullscreen(bool) const;
  Status close() const;  // like the user's close: the window's handlers may hold it
  Status destroy() const;
  Status set_title(const std::string&) const;
  Status start_drag() const;
  bool request_round_corners() const;
  Result<double> scale_factor() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;  // frame included
  Result<PhysicalPosition> outer_position() const;
  Status set_size(PhysicalSize) const;  // the inner size
  Status set_position(PhysicalPosition) const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_resizable() const;
  // Registration is posted to the event loop: the handler sees the events
  // that the loop handles after the registration message.
  void on_event(WindowEventHandler handler) const;
  std::vector<WebViewHandle> web_views() const;
  // The application the window belongs to.
  ApplicationHandle app() const;
  // The connected monitors; empty when the platform cannot tell.
  Result<std::vector<Monitor>> monitors() const;

 private:
  friend class AppCore;
  AppWindow(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class WindowBuilder {
 public:
  WindowAttributes attributes;
  std::optional<std::string> web_view_url;  // a window holding one web view on this URL
  // That web view's hooks and whether things can be dropped into it.
  WebViewHooks web_view_hooks;
  bool web_view_drag_drop = true;
};

class WebViewBuilder {
 public:
  WebViewBuilder(std::string label, std::string url) { attributes.label = std::move(label); attributes.url = std::move(url); }
  WebViewBuilder& focused(bool f) { attributes.focus = f; return *this; }
  WebViewBuilder& user_agent(std::string ua) { attributes.user_agent = std::move(ua); return *this; }
  WebViewBuilder& init_script(std::string source, bool main_frame_only = true) {
    attributes.init_scripts.push_back({std::move(source), main_frame_only});
    return *this;
  }
  WebViewBuilder& on_navigation(std::function<bool(const std::string&)> f) { attributes.hooks.on_navigation = std::move(f); return *this; }
  WebViewBuilder& on_new_window(std::function<bool(const NewWindowRequest&)> f) { attributes.hooks.on_new_window = std::move(f); return *this; }
  WebViewBuilder& on_load_failed(std::function<bool(const std::string&)> f) { attributes.hooks.on_load_failed = std::move(f); return *this; }
  WebViewBuilder& on_page_load(std::function<void(PageLoadEvent, const std::string&)> f) { attributes.hooks.on_page_load = std::move(f); return *this; }
  WebViewBuilder& on_title_changed(std::function<void(const std::string&)> f) { attributes.hooks.on_title_changed = std::move(f); return *this; }
  WebViewBuilder& on_download(std::function<bool(const DownloadEvent&)> f) { attributes.hooks.on_download = std::move(f); return *this; }
  WebViewBuilder& on_print(std::function<bool(const PrintRequest&)> f) { attributes.hooks.on_print = std::move(f); return *this; }
  WebViewBuilder& hardware_acceleration(bool on) { attributes.hardware_acceleration = on; return *this; }
  WebViewBuilder& drag_drop(bool on) { attributes.drag_drop = on; return *this; }
  WebViewAttributes attributes;
};

// A service initialised by the build step, in registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status initialize(const ApplicationHandle& app) = 0;
  // Script sources added to the top frame of every page of every web view.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Main thread. A page's "plugin:<name>|<command>" call that the access rules
  // allowed. Returns false when the service has no such command (the toolkit
  // then rejects the call); otherwise answers through the responder once.
  virtual bool invoke_command(const std::string& /*command*/, const ApplicationHandle& /*app*/,
                              const InvokeRequest& /*request*/, const InvokeResponder& /*responder*/) {
    return false;
  }
  // Main thread. Called right after a window exists, before its web views.
  virtual void on_window_created(const AppWindow&) {}
  virtual void on_window_event(const AppWindow&, const WindowEvent&) {}
  // Main thread. The user pressed a key or a mouse button in the window (in
  // any of its web views), before the page saw it.
  virtual void on_user_input(const AppWindow&) {}
  virtual void on_exit() {}
};

class ApplicationHandle {
 public:
  const ApplicationContext& context() const;
  const ApplicationConfig& config() const { return context().config; }
  const PackageIdentity& package() const { return context().package; }

  std::optional<AppWindow> find_window(const std::string& label) const;
  std::optional<WebViewHandle> find_web_view(const std::string& label) const;
  std::vector<AppWindow> windows() const;

  // Managed state, keyed by type; a second value of a registered type is discarded (false).
  template <class T>
  bool manage_state(T value) const {
    return manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  T* state() const {
    return static_cast<T*>(lookup_any(std::type_index(typeid(T))));
  }

  // Fails once the event loop has ended.
  Status post_to_main_thread(std::function<void()> task) const;
  bool is_main_thread() const;

  Result<WindowBuilder> window_builder_from_config(const WindowDefinition& def) const;
  Result<AppWindow> build_window(const WindowBuilder& builder) const;
  WebViewBuilder web_view_builder_from_config(const WindowDefinition& def) const;
  Result<WebViewHandle> add_child_web_view(const AppWindow& window, WebViewBuilder builder, LogicalPoint position,
                                           LogicalSize size) const;

  // Application events.
  void listen_any_event(const std::string& name, std::function<void(const std::string& payload)> handler) const;
  void emit_event(const std::string& name, const std::string& payload) const;

  // Ends the event loop with this exit code.
  void exit(int code) const;
  // Like exit; once the event loop is gone, logs it, runs the services'
  // clean-up and ends the process with the code instead.
  void exit_application(int code) const;
  // The services' clean-up before exit, on the main thread while the loop
  // runs; it runs once, whoever asks first (this or the end of the loop).
  void run_exit_cleanup() const;
  // Runs the clean-up, then ends the process at once with the code.
  void end_process(int code) const;

  template <class P>
  P* plugin() const {
    for (Plugin* p : plugins()) {
      if (auto* q = dynamic_cast<P*>(p)) return q;
    }
    return nullptr;
  }
  std::vector<Plugin*> plugins() const;

 private:
  friend class AppCore;
  friend class AppBuilder;
  friend class Application;
  explicit ApplicationHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index, std::shared_ptr<void>) const;
  void* lookup_any(std::type_index) const;
  std::shared_ptr<AppCore> core_;
};

// One page call of an application command, as the command handler sees it.
struct CommandInvocation {
  ApplicationHandle app;  // the application of the calling web view
  InvokeRequest request;
  InvokeResponder responder;
};
// Main thread. Returns true when one of the application's commands took the
// call (it then answers through the responder); false rejects the call with
// "Command {} not found".
using CommandHandler = std::function<bool(const CommandInvocation&)>;

using SetupHook = std::function<Status(const ApplicationHandle&)>;

// The application, as long as an Application object (or a copy) exists.
// When the last one goes (on the main thread), the loop is ended if it still
// runs and the toolkit drops every closure it was given (setup, command
// handler, schemes, listeners, window handlers, web-view hooks, queued
// tasks): handles captured in them would otherwise keep the whole
// application alive. Handles that outlive it answer "not found".
class Application {
 public:
  ApplicationHandle handle() const { return ApplicationHandle(core_); }
  // Runs the event loop; returns its exit code. On a real backend the caller exits with it.
  int run(std::function<void(const ApplicationHandle&)> on_ready = {});

 private:
  friend class AppBuilder;
  explicit Application(std::shared_ptr<AppCore> core);
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<ApplicationOwner> owner_;
};

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<Backend> backend);
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  // Appends the service; fails for a reserved name ("core", or one already taken).
  Status add_plugin(std::unique_ptr<Plugin> plugin);
  // A second value of the same type is a fatal stop.
  template <class T>
  void manage_state(T value) {
    manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  void register_async_scheme(std::string scheme, SchemeHandler handler);
  void set_command_handler(CommandHandler handler);
  void set_setup_hook(SetupHook hook);
  // How end_process ends the process (tests record the code instead).
  void set_process_exit(std::function<void(int code)> exit);

  // Creates the event loop, then initialises the services in order.
  Result<Application> build(ApplicationContext context);

 private:
  void manage_any(std::type_index, std::shared_ptr<void>);
  std::shared_ptr<AppCore> core_;
};

// A builder on the backend this program was linked with.
AppBuilder new_app_builder();
std::unique_ptr<Backend> make_default_backend();

// Prints the message to standard error and ends the process at once, from
// any thread, with this exit code.
inline constexpr int kFatalExitCode = 1;
[[noreturn]] void fatal(const std::string& message);

}  // namespace tk
