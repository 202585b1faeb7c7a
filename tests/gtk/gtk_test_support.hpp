/*
 * Supplies the shared fixture and helpers for the GTK backend tests. The fixture starts a
 * GtkBackend and records every window event, bridge message and scheme request. It serves pages
 * from an in-memory path table. The helpers drive the GLib main loop, since everything the engine
 * does arrives through it. Tests fill pages, create windows and views, then wait with pump_until
 * or run_js. run_js is built on pump_until, and add_view waits on a load counter that its
 * page-load hook increments.
 */
#pragma once

// A GTK backend on the wrapper's Xvfb display, with helpers that run the
// loop until something has happened and that read a page's state.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk_backend_impl.hpp"

namespace tk::gtk::testing {

// Runs the main loop until the condition holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done is tested before the deadline, so a condition already true returns true without running
  // the loop, and one that turns true on the last pass still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // With FALSE the iteration never blocks; when it dispatched nothing, a 2 ms sleep keeps the
    // wait from spinning on the CPU.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Lets the loop handle what is pending now and what that brings, for a moment.
inline void pump_for(std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

// Evaluates the script in the page and returns its result as text.
inline std::optional<std::string> run_js(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::optional<std::string> text;
  } out;
  // The callback runs from the main loop, so the result lands only while pump_until below iterates
  // it.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* s = jsc_value_to_string(value);
          o->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          // A script that throws leaves text empty but still sets done, so run_js returns nullopt
          // both for a script error and for a time-out.
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return std::nullopt;
  return out.text;
}

// Runs xdotool with the given arguments; true when it exited cleanly.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "xdotool";
  argv.push_back(program.data());
  // argv needs mutable char pointers, so the arguments are copied into strings owned here that
  // live through the whole call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  GError* error = nullptr;
  gboolean spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                  nullptr, &status, &error);
  if (!spawned) {
    ADD_FAILURE() << "xdotool: " << error->message;
    g_error_free(error);
    return false;
  }
  // With no error pointer this is true only for a normal exit with status 0.
  return g_spawn_check_wait_status(status, nullptr);
}

struct Page {
  std::string body;
  // A header list given in an initializer replaces this default as a whole.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/html; charset=utf-8"}};
  int status = 200;
};

class GtkBackendTest : public ::testing::Test {
 protected:
  static constexpr const char* kScheme = "tkapp";

  void SetUp() override {
    backend = std::make_unique<GtkBackend>();
    BackendEvents ev;
    ev.on_window_event = [this](WindowId id, const WindowEvent& e) {
      events.emplace_back(id, e);
      // True holds the close only for a CloseRequested event while keep_open is set; every event
      // is recorded either way.
      return e.kind == WindowEventKind::CloseRequested && keep_open;
    };
    ev.on_bridge_message = [this](WebViewId id, std::string url, std::string body, BridgeReply reply) {
      bridge_messages.push_back({id, url, body});
      if (bridge_answer) {
        bridge_answer(body, std::move(reply));
      } else {
        // Without bridge_answer every bridge call is refused with this message.
        reply(false, "no handler");
      }
    };
    auto st = backend->init(std::move(ev));
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto reg = backend->register_scheme(kScheme, [this](const SchemeRequest& req, SchemeResponder respond) {
      requests.push_back(req);
      std::string path = req.uri.substr(req.uri.find("localhost") + 9);
      auto q = path.find('?');
      if (q != std::string::npos) path.resize(q);
      auto it = pages.find(path);
      if (it == pages.end()) {
        respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "missing"});
        return;
      }
      respond(SchemeResponse{it->second.status, it->second.headers, it->second.body});
    });
    ASSERT_TRUE(reg.ok()) << reg.error().message;
  }

  void TearDown() override {
    backend.reset();
    // Lets the loop dispatch what destroying the backend left pending, before the next test makes
    // its own.
    pump_for(std::chrono::milliseconds(20));
  }

  static std::string url(const std::string& path) { return std::string(kScheme) + "://localhost" + path; }

  WindowId make_window(WindowAttributes a = {}) {
    if (a.label.empty()) a.label = "w";
    auto id = backend->create_window(a);
    EXPECT_TRUE(id.ok());
    // On failure the test is already marked failed and 0 is returned.
    return id.ok() ? *id : 0;
  }

  // Adds a web view and waits for its first page to finish loading.
  WebViewId add_view(WindowId window, WebViewAttributes a, LogicalRect bounds = {0, 0, 400, 300}) {
    // A std::map keeps its nodes in place, so this pointer stays valid inside the hook; views that
    // share a label share one count.
    int* finished = &finished_loads[a.label];
    auto user_hook = a.hooks.on_page_load;
    a.hooks.on_page_load = [finished, user_hook](PageLoadEvent e, const std::string& u) {
      if (e == PageLoadEvent::Finished) ++*finished;
      if (user_hook) user_hook(e, u);
    };
    // Without a URL no load starts, so there is nothing to wait for.
    bool wait = !a.url.empty();
    auto id = backend->add_web_view(window, std::move(a), bounds);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    if (!id.ok()) return 0;
    if (wait) {
      EXPECT_TRUE(pump_until([&] { return *finished > 0; })) << "first load did not finish";
    }
    return *id;
  }

  WebKitWebView* native(WebViewId id) { return backend->native_web_view(id); }

  std::unique_ptr<GtkBackend> backend;
  std::vector<std::pair<WindowId, WindowEvent>> events;
  std::vector<SchemeRequest> requests;
  std::map<std::string, Page> pages;
  std::map<std::string, int> finished_loads;
  bool keep_open = false;
  struct BridgeMessage {
    WebViewId web_view;
    std::string url;
    std::string body;
  };
  std::vector<BridgeMessage> bridge_messages;
  std::function<void(const std::string& body, BridgeReply reply)> bridge_answer;
};

}  // namespace tk::gtk::testing
