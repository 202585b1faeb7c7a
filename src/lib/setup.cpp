/*
 * Composes the main window at start-up: a borderless window from the config's "main" definition
 * holding two child web views, the local title bar on top and the application content below.
 * setup_with first manages the sign-in and updater state, then starts the update task and the
 * deep-link listener, all before the window exists. It starts the probe and the bar-height watcher
 * once the content view is in place.
 */
#include "lib/setup.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "chrome/chrome_state.hpp"
#include "chrome/local_scheme.hpp"
#include "chrome/title_bar.hpp"
#include "chrome/watcher.hpp"
#include "lib/deep_link.hpp"
#include "lib/main_window_events.hpp"
#include "lumivane/deployment.hpp"
#include "navigation/handlers.hpp"
#include "navigation/nav_script.hpp"
#include "navigation/print.hpp"
#include "platform/web_view_ops.hpp"
#include "reachability/probe.hpp"
#include "toolkit/url.hpp"
#include "updater/update_task.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::lib {

namespace {
constexpr std::string_view kConfigFileName = "lumivane.conf.json";
}

std::string target_script(std::string_view origin) {
  std::string json;
  try {
    json = nlohmann::json(std::string(origin)).dump();
  } catch (const nlohmann::json::exception&) {
    tk::fatal("URL cible non sérialisable");
  }
  return "window.__LUMIVANE_TARGET__=" + json + ";";
}

tk::Status setup(const tk::ApplicationHandle& app) { return setup_with(app, SetupSeams{}); }

tk::Status setup_with(const tk::ApplicationHandle& app, const SetupSeams& seams) {
  // Both states are in place before the update task and the deep-link listener start.
  app.manage_state(auth::AuthState{});
  app.manage_state(updater::UpdaterState{});
  seams.start_update_task(app);
  listen_for_deep_links(app);

  const auto& windows = app.config().windows;
  auto def_it = std::find_if(windows.begin(), windows.end(), [](const tk::WindowDefinition& d) { return d.label == "main"; });
  if (def_it == windows.end()) {
    tk::fatal("fenêtre \"main\" absente de " + std::string(kConfigFileName));
  }
  // A copy, used by both the window builder and the content view builder.
  const tk::WindowDefinition definition = *def_it;

  const std::string nav_script = navigation::with_platform(navigation::NAV_SCRIPT, "other");
  const std::string target = target_script(deployment::APP_ORIGIN);
  // The same flag goes to the navigation handlers, which raise it after a hand-off outside, and to
  // the window events, which clear it on focus.
  auto went_out = std::make_shared<std::atomic<bool>>(false);

  auto builder = app.window_builder_from_config(definition);
  // Errors while building go back to the caller as the hook's status instead of being fatal.
  if (!builder) return builder.error();
  // No system frame: the chrome web view draws the title bar.
  builder->attributes.decorations = false;
  auto window = app.build_window(*builder);
  if (!window) return window.error();

  (void)window->request_round_corners();

  auto scale = window->scale_factor();
  if (!scale) return scale.error();
  auto inner = window->inner_size();
  if (!inner) return inner.error();
  // Physical pixels divided by the scale give logical ones: 1600 by 1000 at scale 2 is 800 by 500.
  const double w = inner->width / *scale;
  const double h = inner->height / *scale;

  auto chrome_url = tk::Url::parse(chrome::chrome_page_url("/"));
  if (!chrome_url) tk::fatal("URL de la barre de titre invalide");
  tk::WebViewBuilder chrome_builder("chrome", chrome_url->str());
  chrome_builder.focused(false)
      .hardware_acceleration(false)  // a static 32-pixel page
      .drag_drop(false)
      .on_navigation(chrome::local_page_only("/"));
  auto chrome_view = app.add_child_web_view(*window, std::move(chrome_builder), {0, 0}, {w, chrome::HEIGHT});
  if (!chrome_view) return chrome_view.error();

  navigation::NavigationContext nav{app, app, went_out, false};
  tk::WebViewBuilder content_builder = app.web_view_builder_from_config(definition);
  content_builder.user_agent("LumivaneDesktop/" + app.package().version.to_string())
      .init_script(target, true)
      .init_script(nav_script, true)
      .on_navigation([nav](const std::string& url) { return navigation::handle_navigation(nav, url); })
      .on_new_window([nav](const tk::NewWindowRequest& r) { return navigation::handle_new_window(nav, r); })
      .on_load_failed([nav](const std::string& url) { return navigation::handle_load_failed(nav, url); })
      .on_page_load([app](tk::PageLoadEvent e, const std::string& url) { chrome::handle_page_load(app, e, url); })
      .on_title_changed([app](const std::string& title) { chrome::handle_title_change(app, title); })
      .on_download(navigation::handle_download)
      .on_print(navigation::handle_print);
  auto content = app.add_child_web_view(*window, std::move(content_builder), {0, chrome::HEIGHT},
                                        {w, std::max(h - chrome::HEIGHT, 0.0)});
  if (!content) return content.error();

  platform::enable_swipe_navigation(*content);
  register_main_window_events(*window, app, went_out);
  // The probe gets the finished content view; tests replace it through the seams.
  seams.start_probe(*content);
  chrome::start_bar_height_watcher(app);
  (void)content->focus();
  return {};
}

}  // namespace lumivane::lib
