#include "config/app_config.hpp"

#include "lumivane/deployment.hpp"

namespace lumivane::config {

tk::WindowDefinition main_window_definition() {
  // Every key not set here keeps the toolkit's value for an absent key.
  tk::WindowDefinition w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.create = false;  // setup builds the window itself
  w.url = "index.html";
  w.center = true;
  w.width = 1280;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.title = std::string(PRODUCT_NAME);
  w.title_bar_style = tk::TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.zoom_hotkeys_enabled = true;
  return w;
}

tk::ApplicationConfig build_application_config() {
  tk::ApplicationConfig c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::nullopt;  // the package identity's version serves
  c.identifier = std::string(deployment::IDENTIFIER);
  c.windows.push_back(main_window_definition());
  c.csp = content_security_policy();
  c.dev_csp = std::nullopt;
  c.freeze_prototype = false;
  c.dangerous_disable_csp_modification = false;
  c.capabilities = {"default"};
  c.with_global_bridge = false;
  c.frontend_dist = "../src";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.services = service_settings();
  return c;
}

}  // namespace lumivane::config
