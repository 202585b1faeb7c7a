#pragma once

// The build-time configuration the toolkit is given with the application
// context. The toolkit reads it; the application builds the values.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/semver.hpp"
#include "toolkit/types.hpp"

namespace tk {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class Theme { Light, Dark };

// One window of the configuration. Every key, in declaration order; an
// absent optional means the toolkit's behaviour for an absent key applies.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Application";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPoint> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<bool> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

// The definition's keys, in declaration order, as the configuration document names them.
const std::vector<std::string_view>& window_definition_keys();

struct ApplicationConfig {
  // identity
  std::optional<std::string> product_name;
  std::optional<Version> version;  // unset: the package identity's version serves
  std::string identifier;
  // windows
  std::vector<WindowDefinition> windows;
  // security
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_csp_modification = false;
  std::vector<std::string> capabilities;
  // application
  bool with_global_bridge = false;
  // build
  std::string frontend_dist;
  // bundle
  std::vector<std::string> icons;
  // services: name -> settings
  std::map<std::string, nlohmann::json> services;
};

struct PackageIdentity {
  std::string name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Pages served from the start page's origin. Stored compressed, decompressed
// on every request; looked up by exact, case-sensitive path.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The decompressed page, or nothing for an unknown path.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<std::string> paths() const = 0;
  // The content-security-policy hash sources of a page's inline scripts.
  virtual std::vector<std::string> policy_hashes(std::string_view path) const = 0;
};

}  // namespace tk
