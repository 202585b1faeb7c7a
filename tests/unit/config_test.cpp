/*
 * Pins the program's built-in configuration: the policy text, the main window definition, the
 * application config, the service settings, the updater key, the package identity and the icons.
 * describe turns a window definition into key and text pairs in declaration order. The text
 * overloads render unset optionals as "unset", so two definitions compare member by member. The
 * key test decodes base64 with libsodium. The icon tests compare the built-in pixels with the
 * committed PNG, which an external convert command decodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "test_files.hpp"
#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "lumivane/deployment.hpp"

namespace {

using lumivane::testing::read_file;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Overloads are chosen by argument type: optionals go through this template, and plain bools and
// doubles through the two below.
template <class T>
std::string text(const std::optional<T>& v) {
  if (!v) return "unset";
  std::ostringstream s;
  // T needs operator<<; numbers print in the default stream format, so 1280.0 shows as 1280.
  s << *v;
  return s.str();
}
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(double d) {
  std::ostringstream s;
  s << d;
  return s.str();
}

// Every member of the definition, in declaration order, as text.
KeyValues describe(const tk::WindowDefinition& w) {
  // A set JSON value shows as its compact dump.
  auto opt_json = [](const std::optional<nlohmann::json>& j) { return j ? j->dump() : std::string("unset"); };
  auto point = [](const std::optional<tk::LogicalPoint>& p) {
    // A point shows as x,y, for example 5,10.
    return p ? text(p->x) + "," + text(p->y) : std::string("unset");
  };
  auto theme = [](const std::optional<tk::Theme>& t) {
    // Any theme other than Light shows as dark.
    return t ? std::string(*t == tk::Theme::Light ? "light" : "dark") : std::string("unset");
  };
  // The arrays are indexed by each enum's underlying value, so they must list the enumerators in
  // declaration order.
  const char* styles[] = {"visible", "transparent", "overlay"};
  const char* scroll[] = {"default", "fluentOverlay"};
  return {
      {"label", w.label},
      {"create", text(w.create)},
      {"url", w.url},
      {"userAgent", text(w.user_agent)},
      {"dragDropEnabled", text(w.drag_drop_enabled)},
      {"center", text(w.center)},
      {"x", text(w.x)},
      {"y", text(w.y)},
      {"width", text(w.width)},
      {"height", text(w.height)},
      {"minWidth", text(w.min_width)},
      {"minHeight", text(w.min_height)},
      {"maxWidth", text(w.max_width)},
      {"maxHeight", text(w.max_height)},
      {"preventOverflow", w.prevent_overflow ? text(*w.prevent_overflow) : "unset"},
      {"resizable", text(w.resizable)},
      {"maximizable", text(w.maximizable)},
      {"minimizable", text(w.minimizable)},
      {"closable", text(w.closable)},
      {"title", w.title},
      {"fullscreen", text(w.fullscreen)},
      {"focus", text(w.focus)},
      {"focusable", text(w.focusable)},
      {"transparent", text(w.transparent)},
      {"maximized", text(w.maximized)},
      {"visible", text(w.visible)},
      {"decorations", text(w.decorations)},
      {"alwaysOnBottom", text(w.always_on_bottom)},
      {"alwaysOnTop", text(w.always_on_top)},
      {"visibleOnAllWorkspaces", text(w.visible_on_all_workspaces)},
      {"contentProtected", text(w.content_protected)},
      {"skipTaskbar", text(w.skip_taskbar)},
      {"windowClassname", text(w.window_classname)},
      {"theme", theme(w.theme)},
      {"titleBarStyle", styles[static_cast<int>(w.title_bar_style)]},
      {"trafficLightPosition", point(w.traffic_light_position)},
      {"hiddenTitle", text(w.hidden_title)},
      {"acceptFirstMouse", text(w.accept_first_mouse)},
      {"tabbingIdentifier", text(w.tabbing_identifier)},
      {"additionalBrowserArgs", text(w.additional_browser_args)},
      {"shadow", text(w.shadow)},
      {"windowEffects", opt_json(w.window_effects)},
      {"incognito", text(w.incognito)},
      {"parent", text(w.parent)},
      {"proxyUrl", text(w.proxy_url)},
      {"zoomHotkeysEnabled", text(w.zoom_hotkeys_enabled)},
      {"browserExtensionsEnabled", text(w.browser_extensions_enabled)},
      {"useHttpsScheme", text(w.use_https_scheme)},
      {"devtools", w.devtools ? text(*w.devtools) : "unset"},
      {"backgroundColor", text(w.background_color)},
      {"backgroundThrottling", w.background_throttling ? text(*w.background_throttling) : "unset"},
      {"javascriptDisabled", text(w.javascript_disabled)},
      {"allowLinkPreview", text(w.allow_link_preview)},
      {"disableInputAccessoryView", text(w.disable_input_accessory_view)},
      {"dataDirectory", text(w.data_directory)},
      {"dataStoreIdentifier", text(w.data_store_identifier)},
      {"scrollBarStyle", scroll[static_cast<int>(w.scroll_bar_style)]},
      {"activityName", text(w.activity_name)},
      {"createdByActivityName", text(w.created_by_activity_name)},
      {"requestedBySceneIdentifier", text(w.requested_by_scene_identifier)},
      {"generalAutofillEnabled", text(w.general_autofill_enabled)},
  };
}


std::string base64_decode(std::string_view b64) {
  // Decoding never yields more bytes than there are characters, so the input size is always a
  // large enough buffer.
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  // ORIGINAL is the standard alphabet with padding; with no ignore set and no end pointer, any
  // character outside the alphabet makes the call fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    // On failure the result is empty, which the callers' prefix and size checks then reject.
    return {};
  }
  // Shrinks the buffer to the decoded length that libsodium reports.
  out.resize(len);
  return out;
}

TEST(ContentSecurityPolicy, is_one_line_of_the_directives_in_order) {
  // The whole directive list is compared as one exact string, so any reordering, spacing change or
  // added source fails.
  EXPECT_EQ(lumivane::config::content_security_policy(),
            "default-src 'self' https://*.lumivane.example; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://*.lumivane.example https://*.analytics.example; "
            "style-src 'self' 'unsafe-inline' https://*.lumivane.example https://fonts.example; "
            "connect-src https://*.lumivane.example wss://*.lumivane.example https://*.lumivane.workers.example "
            "https://*.monitoring.example https://*.product-analytics.example https://*.insights.example "
            "https://*.idp.example https://*.idpapis.example https://*.realtime-db.example wss://*.realtime-db.example "
            "https://*.payments.example https://*.video.example; "
            "img-src 'self' https: data: blob:; "
            "font-src 'self' https://static.fonts.example https://*.lumivane.example data:; "
            "media-src 'self' https: blob:; "
            "frame-src https://*.payments.example https://account.idp.example https://*.lumivane.example "
            "https://*.video.example; "
            "object-src 'none'; "
            "base-uri 'self'");
}

TEST(WindowDefinition, main_as_the_program_hands_it_to_the_toolkit_holds_the_61_document_keys_and_values_in_order) {
  const KeyValues document = {
      {"label", "main"},
      {"create", "false"},
      {"url", "index.html"},
      {"userAgent", "unset"},
      {"dragDropEnabled", "true"},
      {"center", "true"},
      {"x", "unset"},
      {"y", "unset"},
      {"width", "1280"},
      {"height", "800"},
      {"minWidth", "900"},
      {"minHeight", "600"},
      {"maxWidth", "unset"},
      {"maxHeight", "unset"},
      {"preventOverflow", "unset"},
      {"resizable", "true"},
      {"maximizable", "true"},
      {"minimizable", "true"},
      {"closable", "true"},
      {"title", "Lumivane"},
      {"fullscreen", "false"},
      {"focus", "true"},
      {"focusable", "true"},
      {"transparent", "false"},
      {"maximized", "false"},
      {"visible", "true"},
      {"decorations", "true"},
      {"alwaysOnBottom", "false"},
      {"alwaysOnTop", "false"},
      {"visibleOnAllWorkspaces", "false"},
      {"contentProtected", "false"},
      {"skipTaskbar", "false"},
      {"windowClassname", "unset"},
      {"theme", "unset"},
      {"titleBarStyle", "overlay"},
      {"trafficLightPosition", "unset"},
      {"hiddenTitle", "true"},
      {"acceptFirstMouse", "false"},
      {"tabbingIdentifier", "unset"},
      {"additionalBrowserArgs", "unset"},
      {"shadow", "true"},
      {"windowEffects", "unset"},
      {"incognito", "false"},
      {"parent", "unset"},
      {"proxyUrl", "unset"},
      {"zoomHotkeysEnabled", "true"},
      {"browserExtensionsEnabled", "false"},
      {"useHttpsScheme", "false"},
      {"devtools", "unset"},
      {"backgroundColor", "unset"},
      {"backgroundThrottling", "unset"},
      {"javascriptDisabled", "false"},
      {"allowLinkPreview", "true"},
      {"disableInputAccessoryView", "false"},
      {"dataDirectory", "unset"},
      {"dataStoreIdentifier", "unset"},
      {"scrollBarStyle", "default"},
      {"activityName", "unset"},
      {"createdByActivityName", "unset"},
      {"requestedBySceneIdentifier", "unset"},
      {"generalAutofillEnabled", "true"},
  };
  // Guards against a row dropped from or doubled in the table above.
  ASSERT_EQ(document.size(), 61u);
  // The context that start-up builds on its own thread and hands to the toolkit.
  const tk::ApplicationContext context = lumivane::lib::build_context_on_thread();
  ASSERT_EQ(context.config.windows.size(), 1u);
  // Comparing ordered pairs also checks that describe lists every member in the document's order.
  EXPECT_EQ(describe(context.config.windows[0]), document);
  // The toolkit's own list of the document's keys is the same, in the same order.
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : document) keys.push_back(key);
  // Ties describe's key order to the toolkit's own key list, so a member the toolkit adds shows up
  // here as a mismatch.
  EXPECT_EQ(tk::window_definition_keys(), keys);
}

TEST(WindowDefinition, main_differs_from_the_toolkit_defaults_in_exactly_ten_keys) {
  const auto main = describe(lumivane::config::main_window_definition());
  const auto defaults = describe(tk::WindowDefinition{});
  KeyValues differing;
  // Walking both lists by index works because describe yields the same keys in the same order for
  // any definition.
  for (std::size_t i = 0; i < main.size(); ++i) {
    if (main[i].second != defaults[i].second) differing.push_back(main[i]);
  }
  const KeyValues expected = {
      {"create", "false"},     {"center", "true"},          {"width", "1280"},       {"height", "800"},
      {"minWidth", "900"},     {"minHeight", "600"},        {"title", "Lumivane"},   {"titleBarStyle", "overlay"},
      {"hiddenTitle", "true"}, {"zoomHotkeysEnabled", "true"},
  };
  // Exactly these ten, in declaration order; one more or one fewer difference fails.
  EXPECT_EQ(differing, expected);
  // And the values the document states explicitly that equal the defaults.
  const auto m = lumivane::config::main_window_definition();
  // These values equal the defaults, so they cannot appear in the difference list.
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_TRUE(m.decorations);
  EXPECT_FALSE(m.use_https_scheme);
  EXPECT_TRUE(m.general_autofill_enabled);
  EXPECT_FALSE(m.user_agent.has_value());
}

TEST(ApplicationConfig, holds_exactly_one_window_definition_labelled_main) {
  const auto config = lumivane::config::build_application_config();
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.windows[0].label, "main");
  // Near-miss labels, differing in case or spacing or left empty, must match no definition.
  for (const char* label : {"Main", "chrome", "mise-a-jour", "", "main "}) {
    auto found = std::find_if(config.windows.begin(), config.windows.end(),
                              [&](const tk::WindowDefinition& w) { return w.label == label; });
    EXPECT_EQ(found, config.windows.end()) << label;
  }
}

TEST(ApplicationConfig, carries_identity_security_and_bundle_values) {
  const auto c = lumivane::config::build_application_config();
  EXPECT_EQ(c.product_name, "Lumivane");
  // The config leaves the version unset; the package identity tested below carries 1.1.0.
  EXPECT_FALSE(c.version.has_value());
  EXPECT_EQ(c.identifier, "example.lumivane.desktop");
  EXPECT_EQ(c.csp, lumivane::config::content_security_policy());
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.dangerous_disable_csp_modification);
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(c.with_global_bridge);
  EXPECT_EQ(c.frontend_dist, "../src");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  // The config must carry exactly what service_settings returns, which is tested on its own below.
  EXPECT_EQ(c.services, lumivane::config::service_settings());
}

TEST(ServiceSettings, are_the_three_service_objects_whole) {
  const std::string pubkey(lumivane::deployment::UPDATER_PUBKEY);
  // The key is spliced in from the deployment header, so the test does not repeat its text.
  const std::map<std::string, nlohmann::json> expected = {
      {"deep-link", nlohmann::json::parse(R"({"desktop":{"schemes":["lumivane"]}})")},
      {"shell", nlohmann::json::parse(R"({"open":false})")},
      {"updater", nlohmann::json::parse(R"({"endpoints":["https://downloads.lumivane.example/updater.json"],"pubkey":")" +
                                        pubkey + R"(","windows":{"installMode":"quiet"}})")},
  };
  const auto services = lumivane::config::service_settings();
  // Equality of parsed JSON values does not look at member order; the exact dump below checks the
  // order.
  EXPECT_EQ(services, expected);
  // Written out, the updater's members keep their order.
  EXPECT_EQ(services.at("updater").dump(), R"({"endpoints":["https://downloads.lumivane.example/updater.json"],"pubkey":")" +
                                               pubkey + R"(","windows":{"installMode":"quiet"}})");
}

TEST(ServiceSettings, updater_key_is_the_base64_of_a_minisign_public_key_file) {
  const std::string_view pubkey = lumivane::deployment::UPDATER_PUBKEY;
  // sodium_init returns 0 or 1 on success and -1 on failure, and the library must be set up before
  // decoding.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string file = base64_decode(pubkey);
  // "untrusted comment: minisign public key <id>\n<key line>\n"; minisign
  // writes the id in hexadecimal without leading zeros, so its length varies.
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(file.substr(0, prefix.size()), prefix);
  const auto first_end = file.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // The id runs from the end of the prefix to the first newline; for "...public key 1A2B\n" it is
  // 1A2B, four characters.
  const std::string key_id = file.substr(prefix.size(), first_end - prefix.size());
  EXPECT_GE(key_id.size(), 1u);
  // At most 16 hex digits, the length of an 8-byte id printed in full.
  EXPECT_LE(key_id.size(), 16u);
  EXPECT_TRUE(std::all_of(key_id.begin(), key_id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(file.back(), '\n');
  // Takes everything between the first and the final newline, excluding both, hence size -
  // first_end - 2.
  const std::string key_line = file.substr(first_end + 1, file.size() - first_end - 2);
  // 56 base64 characters without padding decode to 56 / 4 × 3 = 42 bytes.
  EXPECT_EQ(key_line.size(), 56u);
  EXPECT_EQ(base64_decode(key_line).size(), 42u);  // algorithm, key id, Ed25519 key
  // The default build makes its own pair; then the embedded key is that file.
  const auto generated = std::filesystem::path(LUMIVANE_BINARY_DIR) / "updater.pub";
  // Checked only when the build generated a key file; otherwise the embedded key is tested by its
  // format alone.
  if (std::filesystem::exists(generated)) {
    EXPECT_EQ(file, read_file(generated));
  }
}

TEST(PackageIdentity, is_version_1_1_0_with_the_fixed_texts) {
  const auto p = lumivane::config::package_identity();
  EXPECT_EQ(p.name, "Lumivane");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  // to_string must give back exactly the text the version was parsed from.
  EXPECT_EQ(p.version.to_string(), "1.1.0");
  EXPECT_NE(p.authors.find("Lumivane"), std::string_view::npos);
  EXPECT_NE(p.authors.find("@lumivane.example"), std::string_view::npos);
  EXPECT_EQ(p.description, "Lumivane Desktop Application");
  EXPECT_EQ(p.package_name, "lumivane-desktop");
}

// Pixels of a PNG, decoded by ImageMagick: an independent reader of the committed file.
std::string decode_png_rgba(const std::filesystem::path& png) {
  // The path is put in single quotes for the shell; -depth 8 rgba:- writes raw 8-bit RGBA bytes to
  // standard output.
  const std::string command = "/usr/bin/convert '" + png.string() + "' -depth 8 rgba:-";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads until fread returns 0, appending only the bytes actually read.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A non-zero exit status discards any partial output, so callers see an empty string on any
    // failure.
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

TEST(DefaultWindowIcon, is_an_opaque_32_pixel_picture_of_white_lines_on_near_black) {
  const tk::Icon icon = lumivane::config::default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes gives 4096.
  ASSERT_EQ(icon.size, 4096u);
  ASSERT_NE(icon.rgba, nullptr);
  std::size_t white = 0;
  for (std::size_t i = 0; i < icon.size; i += 4) {
    // Every alpha byte must be 255, so no pixel is transparent.
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    if (icon.rgba[i] == 255 && icon.rgba[i + 1] == 255 && icon.rgba[i + 2] == 255) ++white;
  }
  // More than 20 pure white pixels, so the lines are there and are not a single stray pixel.
  EXPECT_GT(white, 20u);
  // Pixel indices of the corners are top-left 0, top-right 31, bottom-left 992 and bottom-right
  // 1023; each is multiplied by 4 to reach its red byte.
  for (std::size_t corner : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) {
    // All four corners must share the background colour given by these three bytes.
    EXPECT_EQ(icon.rgba[corner * 4], 0x11);
    EXPECT_EQ(icon.rgba[corner * 4 + 1], 0x11);
    EXPECT_EQ(icon.rgba[corner * 4 + 2], 0x12);
  }
  // Built into the program, not copied: two calls see the same pixels.
  EXPECT_EQ(lumivane::config::default_window_icon().rgba, icon.rgba);
}

TEST(DefaultWindowIcon, is_the_same_picture_as_the_32_pixel_icon_file) {
  const auto file = std::filesystem::path(LUMIVANE_SOURCE_DIR) / "config/icons/32x32.png";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string pixels = decode_png_rgba(file);
  const tk::Icon icon = lumivane::config::default_window_icon();
  // A failed decode gives an empty string, so the test stops here rather than at the byte
  // comparison.
  ASSERT_EQ(pixels.size(), 4096u);
  // Byte-for-byte equality of the decoded file and the built-in pixels, alpha included.
  EXPECT_EQ(pixels, std::string(reinterpret_cast<const char*>(icon.rgba), icon.size));
}

TEST(IconSet, holds_every_listed_file_at_its_size) {
  const auto dir = std::filesystem::path(LUMIVANE_SOURCE_DIR) / "config";
  const std::vector<std::pair<std::string, std::size_t>> pngs = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  // Each PNG must decode to size × size × 4 bytes, for example 256 × 256 × 4 = 262144 for the @2x
  // file.
  for (const auto& [name, size] : pngs) EXPECT_EQ(decode_png_rgba(dir / name).size(), size * size * 4) << name;
  for (const std::string& name : lumivane::config::build_application_config().icons) {
    // Every path the config lists must exist under the config folder.
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  // The icns file must begin with the text icns, and the ico file with the four bytes given.
  EXPECT_EQ(read_file(dir / "icons/icon.icns").substr(0, 4), "icns");
  EXPECT_EQ(read_file(dir / "icons/icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
