/*
 * Runs an application. AppBuilder gathers the backend, services, schemes and hooks into a shared
 * AppCore. build() wires the backend's events to the core, registers the schemes and initialises
 * the services in registration order. Application::run starts the backend loop; once it is ready,
 * run creates the configured windows, runs the setup hook and then the caller's callback.
 * ApplicationHandle is the shared entry point for creating windows and web views, emitting events
 * and ending the process. The label registries live in AppCore under registry_mutex, and the
 * services' on_exit runs once, in reverse order.
 */
#include "app_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "toolkit/asset_server.hpp"
#include "toolkit/log.hpp"

// Present only in a build with LeakSanitizer.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace tk {

namespace {
constexpr std::string_view kTarget = "toolkit::app";

bool has_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}
}  // namespace

void fatal(const std::string& message) {
  // From any thread, while others still run: no exit handlers and no static
  // destructors. No abort either: a refusal to start is no crash, and must
  // not leave a core dump or a crash report behind.
  std::fflush(stdout);
  const std::string line = message + "\n";
  // write(2) may write only part of the line or be interrupted, so the loop retries on EINTR,
  // resumes after what was written, and gives up on any other failure.
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::_Exit(kFatalExitCode);
}

// Leading slashes are stripped, so "/index.html" and "index.html" give the same URL ending in
// "://localhost/index.html".
std::string shell_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(SHELL_SCHEME) + "://localhost/" + std::string(path);
}

// --- AppCore --------------------------------------------------------------

Result<WindowId> AppCore::window_id(const std::string& label) const {
  std::lock_guard lock(registry_mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return make_error("window not found: " + label);
  return it->second;
}

Result<WebViewId> AppCore::web_view_id(const std::string& label) const {
  std::lock_guard lock(registry_mutex);
  auto it = web_views.find(label);
  if (it == web_views.end()) return make_error("web view not found: " + label);
  return it->second.id;
}

std::optional<std::string> AppCore::window_label_of(WindowId id) const {
  std::lock_guard lock(registry_mutex);
  for (const auto& [label, wid] : windows) {
    if (wid == id) return label;
  }
  return std::nullopt;
}

void AppCore::forget_window(const std::string& label) {
  std::lock_guard lock(registry_mutex);
  windows.erase(label);
  std::erase(window_order, label);
  // Web views are registered with their window's label, so forgetting a window also drops every
  // web view in it.
  std::erase_if(web_views, [&](const auto& kv) { return kv.second.window == label; });
}

bool AppCore::on_window_event(WindowId id, const WindowEvent& event) {
  auto label = window_label_of(id);
  if (!label) return false;
  AppWindow window = window_handle(*label);
  for (auto& p : plugins) p->on_window_event(window, event);
  bool keep_open = false;
  auto it = window_handlers.find(*label);
  if (it != window_handlers.end()) {
    auto handlers = it->second;  // a handler may register another
    // All handlers share one keep_open flag; any of them may set it, and it is read only for
    // CloseRequested.
    for (auto& h : handlers) (*h)(event, keep_open);
  }
  if (event.kind == WindowEventKind::Destroyed) {
    forget_window(*label);
    window_handlers.erase(*label);
    bool none_left;
    {
      std::lock_guard lock(registry_mutex);
      none_left = windows.empty();
    }
    // The application ends with its last window.
    if (none_left) backend->quit(0);
  }
  // True only for a CloseRequested on which some handler set keep_open; every other event returns
  // false.
  return event.kind == WindowEventKind::CloseRequested && keep_open;
}

void AppCore::on_user_input(WindowId id) {
  auto label = window_label_of(id);
  if (!label) return;
  AppWindow window = window_handle(*label);
  for (auto& p : plugins) p->on_user_input(window);
}

void AppCore::release() {
  // The backend first: ending the loop runs the services' on_exit, which may
  // still use the core. Closures are moved out before they are destroyed, as
  // destroying one may release handles that call back in.
  backend->release_callbacks();
  // The closures moved into these locals are destroyed when the function returns. Locals die in
  // reverse order, so that happens after the registry lock below is released, and a destructor
  // that reaches back into the core finds no lock held.
  SetupHook dropped_setup = std::move(setup);
  CommandHandler dropped_handler = std::move(command_handler);
  auto dropped_schemes = std::move(schemes);
  auto dropped_handlers = std::move(window_handlers);
  decltype(listeners) dropped_listeners;
  {
    std::lock_guard lock(listeners_mutex);
    dropped_listeners.swap(listeners);
  }
  // A moved-from std::function is valid but unspecified, so each member is emptied explicitly.
  setup = nullptr;
  command_handler = nullptr;
  schemes.clear();
  window_handlers.clear();
  // Handles kept beyond this point find nothing.
  std::lock_guard lock(registry_mutex);
  windows.clear();
  window_order.clear();
  web_views.clear();
}

// --- InvokeResponder -------------------------------------------------------

InvokeResponder::InvokeResponder(std::function<void(bool, nlohmann::json)> deliver)
    : deliver_(std::make_shared<std::function<void(bool, nlohmann::json)>>(std::move(deliver))) {}

// All copies share one delivery slot; the first resolve or reject empties it, so later calls on
// any copy do nothing. The function is moved out before it runs, so a call made from inside it
// also finds the slot empty.
void InvokeResponder::resolve(nlohmann::json value) const {
  if (!deliver_ || !*deliver_) return;
  auto f = std::move(*deliver_);
  *deliver_ = nullptr;
  f(true, std::move(value));
}

void InvokeResponder::reject(std::string message) const {
  if (!deliver_ || !*deliver_) return;
  auto f = std::move(*deliver_);
  *deliver_ = nullptr;
  f(false, nlohmann::json(std::move(message)));
}

// --- ApplicationHandle -----------------------------------------------------

const ApplicationContext& ApplicationHandle::context() const { return *core_->context; }

std::optional<AppWindow> ApplicationHandle::find_window(const std::string& label) const {
  if (!core_->window_id(label)) return std::nullopt;
  return core_->window_handle(label);
}

std::optional<WebViewHandle> ApplicationHandle::find_web_view(const std::string& label) const {
  if (!core_->web_view_id(label)) return std::nullopt;
  return core_->web_view_handle(label);
}

// Labels are copied under the lock and handles are built after it is released, in creation order.
std::vector<AppWindow> ApplicationHandle::windows() const {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(core_->registry_mutex);
    labels = core_->window_order;
  }
  std::vector<AppWindow> out;
  for (auto& l : labels) out.push_back(core_->window_handle(l));
  return out;
}

// The first value stored for a type stays; a second is dropped and false returned.
// AppBuilder::manage_any ends the process instead.
bool ApplicationHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->states_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

void* ApplicationHandle::lookup_any(std::type_index type) const {
  std::lock_guard lock(core_->states_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

Status ApplicationHandle::post_to_main_thread(std::function<void()> task) const {
  if (!core_->backend->post(std::move(task))) return AppCore::loop_gone();
  return {};
}

bool ApplicationHandle::is_main_thread() const { return core_->backend->is_main_thread(); }

// Copies geometry and flags only; build_window supplies the default icon, and Application::run
// supplies the web view URL.
Result<WindowBuilder> ApplicationHandle::window_builder_from_config(const WindowDefinition& def) const {
  if (def.label.empty()) return make_error("a window needs a label");
  WindowBuilder b;
  auto& a = b.attributes;
  a.label = def.label;
  a.title = def.title;
  a.width = def.width;
  a.height = def.height;
  a.min_width = def.min_width;
  a.min_height = def.min_height;
  a.max_width = def.max_width;
  a.max_height = def.max_height;
  a.x = def.x;
  a.y = def.y;
  a.center = def.center;
  a.resizable = def.resizable;
  a.maximizable = def.maximizable;
  a.minimizable = def.minimizable;
  a.closable = def.closable;
  a.decorations = def.decorations;
  a.fullscreen = def.fullscreen;
  a.maximized = def.maximized;
  a.visible = def.visible;
  a.focus = def.focus;
  a.always_on_top = def.always_on_top;
  a.always_on_bottom = def.always_on_bottom;
  a.skip_taskbar = def.skip_taskbar;
  a.visible_on_all_workspaces = def.visible_on_all_workspaces;
  return b;
}

Result<AppWindow> ApplicationHandle::build_window(const WindowBuilder& builder) const {
  auto core = core_;
  return core->sync<AppWindow>([core, builder]() -> Result<AppWindow> {
    const std::string& label = builder.attributes.label;
    {
      std::lock_guard lock(core->registry_mutex);
      // Window labels are unique, and a duplicate fails before anything is created.
      if (core->windows.count(label)) return make_error("a window labelled " + label + " already exists");
    }
    WindowAttributes attrs = builder.attributes;
    if (!attrs.icon && core->context && core->context->default_window_icon) attrs.icon = core->context->default_window_icon;
    // Created hidden, so that the services' restored geometry is in place
    // (and readable) before the window first maps.
    const bool visible = attrs.visible;
    attrs.visible = false;
    auto id = core->backend->create_window(attrs);
    if (!id) return id.error();
    {
      std::lock_guard lock(core->registry_mutex);
      core->windows[label] = *id;
      core->window_order.push_back(label);
    }
    AppWindow window = core->window_handle(label);
    for (auto& p : core->plugins) p->on_window_created(window);
    if (visible) {
      // A service's on_window_created may already have shown the window, so it is shown only when
      // the backend does not report it visible; a failure to show is ignored.
      auto shown = core->backend->is_visible(*id);
      if (!shown || !*shown) (void)core->backend->show_window(*id);
    }
    if (builder.web_view_url) {
      auto size = core->backend->inner_size(*id);
      auto scale = core->backend->scale_factor(*id);
      // The web view fills the window at its inner size divided by the scale: 1600×1200 physical
      // at scale 2 gives 800×600 logical. An unreadable size falls back to the attribute width and
      // height, and a missing scale counts as 1.
      double s = scale ? *scale : 1.0;
      LogicalSize logical{size ? size->width / s : attrs.width, size ? size->height / s : attrs.height};
      // The web view takes the window's label.
      WebViewBuilder wb(label, *builder.web_view_url);
      wb.attributes.hooks = builder.web_view_hooks;
      wb.drag_drop(builder.web_view_drag_drop);
      auto wv = ApplicationHandle(core).add_child_web_view(window, std::move(wb), {0, 0}, logical);
      if (!wv) return wv.error();
    }
    return window;
  });
}

WebViewBuilder ApplicationHandle::web_view_builder_from_config(const WindowDefinition& def) const {
  // A definition URL without a scheme is a path under the embedded pages.
  std::string url = has_scheme(def.url) ? def.url : shell_page_url(def.url);
  WebViewBuilder b(def.label, url);
  auto& a = b.attributes;
  a.user_agent = def.user_agent;
  a.focus = def.focus;
  a.devtools = def.devtools.value_or(false);
  a.zoom_hotkeys = def.zoom_hotkeys_enabled;
  a.javascript_disabled = def.javascript_disabled;
  a.drag_drop = def.drag_drop_enabled;
  a.transparent = def.transparent;
  a.incognito = def.incognito;
  return b;
}

Result<WebViewHandle> ApplicationHandle::add_child_web_view(const AppWindow& window, WebViewBuilder builder,
                                                            LogicalPoint position, LogicalSize size) const {
  auto core = core_;
  std::string window_label = window.label();
  return core->sync<WebViewHandle>([core, window_label, builder = std::move(builder), position,
                                    size]() mutable -> Result<WebViewHandle> {
    auto wid = core->window_id(window_label);
    if (!wid) return wid.error();
    const std::string label = builder.attributes.label;
    {
      std::lock_guard lock(core->registry_mutex);
      if (core->web_views.count(label)) return make_error("a web view labelled " + label + " already exists");
    }
    for (auto& p : core->plugins) {
      // Every service's page scripts go into each new web view, main frame only, and are injected
      // before its own init scripts.
      for (auto& s : p->page_scripts()) builder.attributes.platform_scripts.push_back({s, true});
    }
    auto id = core->backend->add_web_view(*wid, std::move(builder.attributes),
                                          LogicalRect{position.x, position.y, size.width, size.height});
    if (!id) return id.error();
    {
      std::lock_guard lock(core->registry_mutex);
      // Stored with its window's label so that forget_window drops it together with the window.
      core->web_views[label] = {*id, window_label};
    }
    return core->web_view_handle(label);
  });
}

void ApplicationHandle::listen_any_event(const std::string& name, std::function<void(const std::string&)> handler) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners[name].push_back(std::move(handler));
}

void ApplicationHandle::emit_event(const std::string& name, const std::string& payload) const {
  // Delivery is queued through async; if the task cannot be queued, the event is dropped without
  // notice.
  auto core = core_;
  (void)core->async([core, name, payload]() -> Status {
    // Listeners are copied under the lock and called after it is released, so a listener may add
    // another without deadlocking; one added during delivery misses this event.
    std::vector<std::function<void(const std::string&)>> targets;
    {
      std::lock_guard lock(core->listeners_mutex);
      auto it = core->listeners.find(name);
      if (it != core->listeners.end()) targets = it->second;
    }
    for (auto& t : targets) t(payload);
    return {};
  });
}

void ApplicationHandle::exit(int code) const {
  // A failure to queue the quit is ignored here, whereas exit_application ends the process itself
  // in that case.
  auto core = core_;
  (void)core->async([core, code]() -> Status {
    core->backend->quit(code);
    return {};
  });
}

void AppCore::run_exit_cleanup() {
  // call_once makes the services' on_exit run a single time, in reverse registration order,
  // whichever path gets here first (loop end or end_process).
  std::call_once(exit_cleanup_once, [this] {
    for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (*it)->on_exit();
  });
}

void ApplicationHandle::exit_application(int code) const {
  auto core = core_;
  auto queued = core->async([core, code]() -> Status {
    core->backend->quit(code);
    return {};
  });
  // Once the loop has ended, nothing would process the quit, so the process is ended directly with
  // the same code.
  if (queued) return;
  log::error(kTarget, "exit requested after the event loop ended: {}", queued.error().message);
  end_process(code);
}

void ApplicationHandle::run_exit_cleanup() const {
  auto core = core_;
  // The cleanup runs through sync while the loop lives; if sync fails, it runs on the calling
  // thread, and call_once limits it to one run either way.
  auto ran = core->sync<bool>([core]() -> Result<bool> {
    core->run_exit_cleanup();
    return true;
  });
  if (!ran) core->run_exit_cleanup();
}

void ApplicationHandle::end_process(int code) const {
  run_exit_cleanup();
  // A test's replacement exit returns here instead of ending the process.
  if (core_->process_exit) return core_->process_exit(code);
  // Flushes every C stream, since _Exit does not.
  std::fflush(nullptr);
  // A leak-checking build checks now: no exit handler runs after this.
  if (&__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  // Other threads still run (a download, a probe, a time-out): no static
  // destructor or exit handler may take what they use from under them.
  std::_Exit(code);
}

// Raw pointers in registration order; the core keeps ownership.
std::vector<Plugin*> ApplicationHandle::plugins() const {
  std::vector<Plugin*> out;
  for (auto& p : core_->plugins) out.push_back(p.get());
  return out;
}

// --- Application -----------------------------------------------------------

Application::Application(std::shared_ptr<AppCore> core)
    : core_(core), owner_(std::make_shared<ApplicationOwner>(std::move(core))) {}

int Application::run(std::function<void(const ApplicationHandle&)> on_ready) {
  auto core = core_;
  int code = core->backend->run([core, on_ready] {
    ApplicationHandle app = core->handle();
    // Only definitions with create set become windows, each with a web view on its resolved URL.
    // Any failure ends the process through fatal before setup runs.
    for (const auto& def : core->context->config.windows) {
      if (!def.create) continue;
      auto builder = app.window_builder_from_config(def);
      if (!builder) fatal("Failed to setup app: " + builder.error().message);
      builder->web_view_url = app.web_view_builder_from_config(def).attributes.url;
      auto w = app.build_window(*builder);
      if (!w) fatal("Failed to setup app: " + w.error().message);
    }
    if (core->setup) {
      auto status = core->setup(app);
      if (!status) fatal("Failed to setup app: " + status.error().message);
    }
    if (on_ready) on_ready(app);
  });
  return code;
}

// --- AppBuilder ------------------------------------------------------------

AppBuilder::AppBuilder(std::unique_ptr<Backend> backend) : core_(std::make_shared<AppCore>()) {
  core_->backend = std::move(backend);
}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

Status AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  const std::string name = plugin->name();
  // The empty name and "core" are reserved and names must be unique; registration order is the
  // order of initialisation and notification.
  if (name.empty() || name == "core") return make_error("reserved service name: " + name);
  for (auto& p : core_->plugins) {
    if (p->name() == name) return make_error("service already registered: " + name);
  }
  core_->plugins.push_back(std::move(plugin));
  return {};
}

void AppBuilder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->states_mutex);
  if (!core_->states.emplace(type, std::move(value)).second) {
    fatal(std::string("state of type ") + type.name() + " is already managed");
  }
}

// Only stored here; build() registers the schemes with the backend.
void AppBuilder::register_async_scheme(std::string scheme, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(scheme), std::move(handler));
}

void AppBuilder::set_command_handler(CommandHandler handler) { core_->command_handler = std::move(handler); }
void AppBuilder::set_setup_hook(SetupHook hook) { core_->setup = std::move(hook); }
void AppBuilder::set_process_exit(std::function<void(int)> exit) { core_->process_exit = std::move(exit); }

Result<Application> AppBuilder::build(ApplicationContext context) {
  auto core = core_;
  core->context.emplace(std::move(context));
  // The backend's callbacks hold only a weak pointer, so they do not keep the core alive. Once the
  // core is gone, window events return false and bridge messages are answered with a rejection.
  std::weak_ptr<AppCore> weak = core;
  BackendEvents events;
  events.on_window_event = [weak](WindowId id, const WindowEvent& e) {
    auto c = weak.lock();
    return c ? c->on_window_event(id, e) : false;
  };
  events.on_user_input = [weak](WindowId id) {
    if (auto c = weak.lock()) c->on_user_input(id);
  };
  events.on_loop_ended = [weak] {
    if (auto c = weak.lock()) c->run_exit_cleanup();
  };
  events.on_bridge_message = [weak](WebViewId id, std::string url, std::string body, BridgeReply reply) {
    if (auto c = weak.lock()) {
      c->on_bridge_message(id, std::move(url), std::move(body), std::move(reply));
    } else if (reply) {
      reply(false, "the application is gone");
    }
  };
  if (auto s = core->backend->init(std::move(events)); !s) return s.error();

  // The embedded pages, under the start page's origin.
  if (core->context->assets) {
    // Appended after the application's own schemes; it answers 503 once the core is gone, and asks
    // for CSP modification unless the configuration disables it.
    core->schemes.emplace_back(std::string(SHELL_SCHEME), [weak](const SchemeRequest& request, SchemeResponder respond) {
      auto c = weak.lock();
      if (!c) return respond(SchemeResponse{503, {}, {}});
      const auto& config = c->context->config;
      respond(serve_asset(*c->context->assets, config.csp, request, !config.dangerous_disable_csp_modification));
    });
  }
  for (auto& [name, handler] : core->schemes) {
    if (auto s = core->backend->register_scheme(name, handler); !s) return s.error();
  }

  ApplicationHandle app = core->handle();
  for (auto& p : core->plugins) {
    // The first service that fails to initialise stops the build, and its name is prefixed to the
    // error.
    if (auto s = p->initialize(app); !s) return make_error(p->name() + ": " + s.error().message);
  }
  log::debug(kTarget, "application built with {} services", core->plugins.size());
  return Application(core);
}

AppBuilder new_app_builder() { return AppBuilder(make_default_backend()); }

}  // namespace tk
