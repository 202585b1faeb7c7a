#pragma once

// Internal: the shared state behind every handle.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "toolkit/app.hpp"

namespace tk {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  CommandHandler command_handler;
  SetupHook setup;
  std::optional<ApplicationContext> context;
  std::function<void(int)> process_exit;
  std::once_flag exit_cleanup_once;
  void run_exit_cleanup();

  // Managed state.
  std::mutex states_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Label registry: read from any thread.
  struct WebViewEntry {
    WebViewId id;
    std::string window;
  };
  mutable std::mutex registry_mutex;
  std::map<std::string, WindowId> windows;
  std::vector<std::string> window_order;
  std::map<std::string, WebViewEntry> web_views;

  // Main thread only.
  std::map<std::string, std::vector<std::shared_ptr<WindowEventHandler>>> window_handlers;

  std::mutex listeners_mutex;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners;

  ApplicationHandle handle() { return ApplicationHandle(shared_from_this()); }
  AppWindow window_handle(const std::string& label) { return AppWindow(shared_from_this(), label); }
  WebViewHandle web_view_handle(const std::string& label) { return WebViewHandle(shared_from_this(), label); }

  Result<WindowId> window_id(const std::string& label) const;
  Result<WebViewId> web_view_id(const std::string& label) const;
  std::optional<std::string> window_label_of(WindowId id) const;

  bool on_window_event(WindowId id, const WindowEvent& event);
  void on_user_input(WindowId id);
  // A page-bridge message from web view `id`; answers it once.
  void on_bridge_message(WebViewId id, std::string top_frame_url, std::string body, BridgeReply reply);
  void forget_window(const std::string& label);

  // Runs f on the main thread and returns its result; from another thread it
  // waits for the answer, failing once the loop has ended.
  template <class T, class F>
  Result<T> sync(F&& f) {
    if (backend->is_main_thread()) return f();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!backend->post([promise, f = std::forward<F>(f)]() mutable { promise->set_value(f()); })) {
      return loop_gone();
    }
    promise.reset();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return loop_gone();  // dropped unrun when the loop ended
    }
  }

  // Runs f on the main thread; from another thread it only queues it.
  template <class F>
  Status async(F&& f) {
    if (backend->is_main_thread()) return f();
    if (!backend->post([f = std::forward<F>(f)]() mutable { (void)f(); })) return loop_gone();
    return {};
  }

  static Error loop_gone() { return make_error("the event loop is gone"); }

  // Main thread, once the last Application object has gone: ends the loop
  // and drops every stored closure, which breaks the cycles through handles
  // that closures hold.
  void release();
};

struct ApplicationOwner {
  explicit ApplicationOwner(std::shared_ptr<AppCore> c) : core(std::move(c)) {}
  ApplicationOwner(const ApplicationOwner&) = delete;
  ApplicationOwner& operator=(const ApplicationOwner&) = delete;
  ~ApplicationOwner() {
    if (core) core->release();
  }
  std::shared_ptr<AppCore> core;
};

}  // namespace tk
