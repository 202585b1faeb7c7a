/*
 * Opens small local-page windows such as the update details. The request is packed into a shared
 * record, and a short detached thread posts it to the main thread. There, a window whose web view
 * already bears the label is focused; otherwise a fixed-size, always-on-top, centered window is
 * built on the local page URL. Closing finds the window the same way, through its web view's
 * label.
 */
#include "updater/details_window.hpp"

#include "chrome/local_scheme.hpp"
#include "toolkit/log.hpp"
#include "toolkit/thread.hpp"
#include "toolkit/url.hpp"

namespace lumivane::updater {

namespace {

constexpr std::string_view kTarget = "lumivane_desktop_lib::updater";

// The window whose single web view bears the label.
std::optional<tk::AppWindow> find_web_view_window(const tk::ApplicationHandle& app, const std::string& label) {
  auto view = app.find_web_view(label);
  if (!view) return std::nullopt;
  return view->window();
}

struct WindowRequest {
  tk::ApplicationHandle app;
  std::string label, path, title;
  double width, height;
  bool closable;
};

void open_on_main_thread(const WindowRequest& r) {
  // Focusing instead of building again keeps one window per label; repeated opens only raise it.
  if (auto existing = find_web_view_window(r.app, r.label)) {
    (void)existing->focus();
    return;
  }
  // The page URL is built from the path and parsed before use; text that does not parse leaves a
  // log line and no window.
  const std::string url_text = chrome::chrome_page_url(r.path);
  auto url = tk::Url::parse(url_text);
  if (!url) {
    tk::log::warn(kTarget, "URL de fenêtre invalide: {}", url_text);
    return;
  }
  tk::WindowBuilder builder;
  auto& a = builder.attributes;
  a.label = r.label;
  a.title = r.title;
  a.width = r.width;
  a.height = r.height;
  a.resizable = false;
  a.minimizable = false;
  a.maximizable = false;
  a.closable = r.closable;
  a.decorations = true;
  a.always_on_top = true;
  // Without resizing, minimizing, maximizing or a taskbar entry, the window stays a small dialog
  // over the application.
  a.skip_taskbar = true;
  a.center = true;
  builder.web_view_url = url->str();
  // The page's commands answer by the web view's label: it shows its own page only.
  builder.web_view_hooks.on_navigation = chrome::local_page_only(r.path);
  // Files dropped onto this window's page are not handed to it.
  builder.web_view_drag_drop = false;
  auto window = r.app.build_window(builder);
  if (window) {
    tk::log::info(kTarget, "fenêtre « {} » ouverte sur {}", r.label, url_text);
  } else {
    tk::log::warn(kTarget, "fenêtre « {} » non ouverte: {}", r.label, window.error().message);
  }
}

}  // namespace

void open_chrome_window(const tk::ApplicationHandle& app, std::string label, std::string path, std::string title,
                        double width, double height, bool closable) {
  // Shared, so the thread's closure and the posted closure can both hold the request after this
  // function returns.
  auto request = std::make_shared<WindowRequest>(
      WindowRequest{app, std::move(label), std::move(path), std::move(title), width, height, closable});
  // Posting from a separate thread lets this call return at once, whichever thread it is made on.
  auto status = tk::spawn_detached("lumivane-details-window", [request] {
    // A failed post means the event loop is gone: nothing to open.
    (void)request->app.post_to_main_thread([request] { open_on_main_thread(*request); });
  });
  if (!status) tk::fatal("impossible de démarrer le fil de la fenêtre de mise à jour: " + status.error().message);
}

void close_details_window(const tk::ApplicationHandle& app) {
  // No window with that label means nothing happens, and a failed close is ignored.
  if (auto window = find_web_view_window(app, DETAILS_LABEL)) (void)window->close();
}

}  // namespace lumivane::updater
