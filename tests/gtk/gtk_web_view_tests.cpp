// Web views on the real GTK backend: schemes, scripts, user agent, focus.

#include <glib/gstdio.h>

#include "gtk_test_support.hpp"

namespace tk::gtk::testing {
namespace {

// Returns the base64 of the text's SHA-256 digest, the form in which a 'sha256-...'
// Content-Security-Policy source names an inline script.
std::string sha256_base64(const std::string& text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  // len goes in as the buffer size, 32 for SHA-256, and comes back as the number of digest bytes
  // written.
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  char* b64 = g_base64_encode(digest, len);
  std::string out = b64;
  g_free(b64);
  return out;
}

TEST_F(GtkBackendTest, scheme_page_content_security_policy_blocks_an_inline_script_without_its_hash) {
  const std::string allowed = "window.allowedRan = 'yes';";
  const std::string other = "window.otherRan = 'yes';";
  // Only the first script's hash is allowed, so the second must not run; the header list replaces
  // Page's default, so Content-Type is given again beside the policy.
  pages["/csp.html"] = {"<html><head><script>" + allowed + "</script><script>" + other + "</script></head>"
                        "<body>csp</body></html>",
                        {{"Content-Type", "text/html; charset=utf-8"},
                         {"Content-Security-Policy", "script-src 'sha256-" + sha256_base64(allowed) + "'"},
                         {"X-Served-By", "test"}}};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/csp.html");
  WebViewId v = add_view(w, a);
  // add_view has already waited for the load to finish, so both inline scripts have had their
  // chance to run.
  EXPECT_EQ(run_js(native(v), "String(window.allowedRan)"), "yes");
  EXPECT_EQ(run_js(native(v), "String(window.otherRan)"), "undefined");
  // Evaluated scripts are not subject to the page's policy.
  EXPECT_EQ(run_js(native(v), "String(1 + 1)"), "2");
  // requests.front() is the page load itself, the first request the scheme handler recorded.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().web_view_label, "main");
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().uri, url("/csp.html"));
}

TEST_F(GtkBackendTest, scheme_request_carries_method_headers_and_body_and_the_response_its_status) {
  pages["/page.html"] = {"<p>page</p>"};
  // Status 201 and X-Answer show the handler's response passing through; the Access-Control
  // headers keep X-Answer readable from script under the Fetch rules for response headers.
  pages["/api"] = {"{\"ok\":true}", {{"Content-Type", "application/json"}, {"X-Answer", "42"}, {"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "X-Answer"}},
                    201};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "caller";
  a.url = url("/page.html");
  WebViewId v = add_view(w, a);
  // eval only starts the fetch; window.result is written once the promise settles, which the next
  // line waits for.
  ASSERT_TRUE(backend
                  ->eval(v,
                         "fetch('/api', {method: 'POST', headers: {'X-Probe': 'p1'}, body: 'ping'})"
                         ".then(async r => { window.result = r.status + ' ' + r.headers.get('X-Answer') + ' ' +"
                         " (await r.text()); }).catch(e => { window.result = 'error ' + e; });")
                  .ok());
  ASSERT_TRUE(pump_until([&] { return run_js(native(v), "String(window.result)") != "undefined"; }));
  EXPECT_EQ(run_js(native(v), "window.result"), "201 42 {\"ok\":true}");
  // The last request for /api wins; requests does not change during the loop, so the pointer stays
  // valid.
  const SchemeRequest* post = nullptr;
  for (auto& r : requests)
    if (r.uri == url("/api")) post = &r;
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->body, "ping");
  EXPECT_EQ(post->web_view_label, "caller");
  bool probe_header = false;
  // Header names are compared without case, since HTTP header names are case-insensitive and may
  // arrive in another case.
  for (auto& [k, val] : post->headers) probe_header |= (g_ascii_strcasecmp(k.c_str(), "X-Probe") == 0 && val == "p1");
  EXPECT_TRUE(probe_header);
}

TEST_F(GtkBackendTest, a_responder_dropped_unanswered_ends_the_request_with_an_error) {
  // A second backend whose handler keeps nothing and answers nothing.
  auto other = std::make_unique<GtkBackend>();
  // With empty events this backend reports nothing to the fixture, and its views stay apart from
  // the fixture's backend.
  ASSERT_TRUE(other->init({}).ok());
  int calls = 0;
  // The responder is dropped at the end of the handler without being called; the load must still
  // end, as a failure.
  ASSERT_TRUE(other->register_scheme("silent", [&](const SchemeRequest&, SchemeResponder) { ++calls; }).ok());
  auto w = other->create_window({});
  ASSERT_TRUE(w.ok());
  bool failed = false;
  WebViewAttributes a;
  a.label = "s";
  a.url = "silent://localhost/x";
  auto v = other->add_web_view(*w, a, {0, 0, 200, 200});
  ASSERT_TRUE(v.ok());
  g_signal_connect(other->native_web_view(*v), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = true;
                     // Returning FALSE lets the signal's other handlers run after this one.
                     return FALSE;
                   }),
                   &failed);
  EXPECT_TRUE(pump_until([&] { return failed; }));
  // Exactly one call: the failure does not make the view ask again.
  EXPECT_EQ(calls, 1);
}

TEST_F(GtkBackendTest, init_scripts_run_in_order_before_page_code_and_only_in_the_top_frame) {
  // window.seen is set by the page's own first script, so it shows which init scripts had already
  // run before any page code.
  pages["/top.html"] = {"<script>window.seen = (window.order || []).join(',');"
                        "addEventListener('message', e => { window.frameSaw = e.data; });</script>"
                        "<iframe id='f' src='/frame.html'></iframe>"};
  pages["/frame.html"] = {"<script>parent.postMessage('order: ' + String(window.order) + ', everywhere: ' + String(window.everywhere), '*');</script>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/top.html");
  // The second field marks a script for the top frame only, as the frame's report below shows for
  // the two true entries.
  a.init_scripts.push_back({"window.order = (window.order || []); window.order.push('first');", true});
  a.init_scripts.push_back({"window.order.push('second');", true});
  a.init_scripts.push_back({"window.everywhere = 'yes';", false});
  WebViewId v = add_view(w, a);
  // first,second: both top-only scripts ran, in the order added, before the page's script.
  EXPECT_EQ(run_js(native(v), "window.seen"), "first,second");
  ASSERT_TRUE(pump_until([&] { return run_js(native(v), "String(window.frameSaw)") != "undefined"; }));
  // In the frame the top-only scripts did not run, so order is undefined, while the script marked
  // false ran there too.
  EXPECT_EQ(run_js(native(v), "window.frameSaw"), "order: undefined, everywhere: yes");
}

TEST_F(GtkBackendTest, user_agent_is_replaced) {
  pages["/ua.html"] = {"<p>ua</p>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/ua.html");
  // The given string replaces the whole user agent, not just a part of it.
  a.user_agent = "LumivaneTest/1.0 (X11)";
  WebViewId v = add_view(w, a);
  EXPECT_EQ(run_js(native(v), "navigator.userAgent"), "LumivaneTest/1.0 (X11)");
}

struct FocusCase {
  const char* name;
  bool focus;
  // When false the window is created hidden and shown only after the web view was added.
  bool window_visible_first;
};
// Prints each case by its name in test output.
void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

class FocusAtCreation : public GtkBackendTest, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusAtCreation, web_view_takes_the_focus_only_when_asked) {
  pages["/f.html"] = {"<input id='i'>"};
  WindowAttributes wa;
  wa.visible = GetParam().window_visible_first;
  WindowId w = make_window(wa);
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/f.html");
  a.focus = GetParam().focus;
  WebViewId v = add_view(w, a);
  if (!GetParam().window_visible_first) {
    ASSERT_TRUE(backend->show_window(w).ok());
  }
  GtkWidget* widget = GTK_WIDGET(native(v));
  // Focus is checked only once the widget is mapped, and after a further 100 ms so that late focus
  // changes have landed.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gtk_widget_is_focus(widget) != 0, GetParam().focus);
  if (!GetParam().focus) {
    // focus_web_view gives the focus at once: it is checked without running the loop.
    ASSERT_TRUE(backend->focus_web_view(v).ok());
    EXPECT_TRUE(gtk_widget_is_focus(widget));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FocusAtCreation,
                         ::testing::Values(FocusCase{"focused_in_a_shown_window", true, true},
                                           FocusCase{"unfocused_in_a_shown_window", false, true},
                                           FocusCase{"focused_in_a_window_shown_later", true, false},
                                           FocusCase{"unfocused_in_a_window_shown_later", false, false}),
                         [](const ::testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tk::gtk::testing

namespace tk::gtk::testing {

// add_web_view is called directly instead of add_view, so eval is sent while the first page is
// still loading; the title becomes called only if the call reaches the page after its script has
// defined hook.
TEST_F(GtkBackendTest, a_script_evaluated_while_the_requested_page_loads_runs_in_that_page) {
  // The page defines its hook in its own script; a call sent before the page
  // has loaded must still reach it.
  pages["/hook.html"] = {"<body><script>window.hook = () => { document.title = 'called'; };</script></body>"};
  pages["/second.html"] = {"<body><script>window.hook = () => { document.title = 'second'; };</script></body>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "v";
  a.url = url("/hook.html");
  auto id = backend->add_web_view(w, a, {0, 0, 300, 200});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(backend->eval(*id, "window.hook && window.hook()").ok());
  // value_or covers run_js returning nullopt while the page is not ready or the script fails.
  EXPECT_TRUE(pump_until([&] { return run_js(native(*id), "document.title").value_or("") == "called"; }));

  // The same holds after navigate: the second eval must reach the new page's hook, not the old
  // one's.
  ASSERT_TRUE(backend->navigate(*id, url("/second.html")).ok());
  ASSERT_TRUE(backend->eval(*id, "window.hook && window.hook()").ok());
  EXPECT_TRUE(pump_until([&] { return run_js(native(*id), "document.title").value_or("") == "second"; }));
}

}  // namespace tk::gtk::testing

namespace tk::gtk::testing {
namespace {

struct AccelerationCase {
  const char* name;
  bool hardware_acceleration;
  bool software_gl;      // the machine offers only a software GL
  bool engine_default;  // the policy of a fresh WebKitSettings, or NEVER
};
void PrintTo(const AccelerationCase& c, std::ostream* os) { *os << c.name; }

class HardwareAcceleration : public GtkBackendTest, public ::testing::WithParamInterface<AccelerationCase> {};

TEST_P(HardwareAcceleration, the_attribute_and_the_machines_gl_reach_the_web_views_settings) {
  pages["/p.html"] = {"<p>static</p>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "v";
  a.url = url("/p.html");
  a.hardware_acceleration = GetParam().hardware_acceleration;
  // The machine's GL is set on the backend before the view is added.
  backend->set_software_gl(GetParam().software_gl);
  WebViewId v = add_view(w, a);
  // A fresh WebKitSettings is made only to read the engine's default policy, and it is released
  // once read.
  WebKitSettings* fresh = webkit_settings_new();
  // expected is the fresh settings' policy for the case that keeps the engine default, and NEVER
  // otherwise.
  const WebKitHardwareAccelerationPolicy expected = GetParam().engine_default
                                                        ? webkit_settings_get_hardware_acceleration_policy(fresh)
                                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  // Otherwise the attribute could not be told from the default.
  EXPECT_NE(webkit_settings_get_hardware_acceleration_policy(fresh), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(fresh);
  // The view's own settings must carry the expected policy.
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(native(v))), expected);
  // The page still renders and runs.
  EXPECT_EQ(run_js(native(v), "document.querySelector('p').textContent"), "static");
}

// Only on_keeps_the_engines_default has acceleration on with a hardware GL; the three other cases
// all end in NEVER.
INSTANTIATE_TEST_SUITE_P(Cases, HardwareAcceleration,
                         ::testing::Values(AccelerationCase{"off_means_never", false, false, false},
                                           AccelerationCase{"on_keeps_the_engines_default", true, false, true},
                                           AccelerationCase{"on_with_only_a_software_gl_means_never", true, true, false},
                                           AccelerationCase{"off_with_only_a_software_gl_means_never", false, true, false}),
                         [](const ::testing::TestParamInfo<AccelerationCase>& info) {
                           return std::string(info.param.name);
                         });

struct SoftwareGlCase {
  const char* name;
  const char* libgl_always_software;  // null: unset
  bool render_node;
  bool software_only;
};

class SoftwareGl : public ::testing::TestWithParam<SoftwareGlCase> {};

// software_gl_only takes the environment value and whether a render node exists.
TEST_P(SoftwareGl, only_a_forced_software_gl_or_a_machine_without_a_render_node_counts) {
  EXPECT_EQ(software_gl_only(GetParam().libgl_always_software, GetParam().render_node), GetParam().software_only);
}

// By these cases 1, true and yes force a software GL, while 0, the empty string and false leave
// the answer to the render node, which is present in all six of them.
INSTANTIATE_TEST_SUITE_P(Cases, SoftwareGl,
                         ::testing::Values(SoftwareGlCase{"render_node", nullptr, true, false},
                                           SoftwareGlCase{"no_render_node", nullptr, false, true},
                                           SoftwareGlCase{"forced_by_1", "1", true, true},
                                           SoftwareGlCase{"forced_by_true", "true", true, true},
                                           SoftwareGlCase{"forced_by_yes", "yes", true, true},
                                           SoftwareGlCase{"not_forced_by_0", "0", true, false},
                                           SoftwareGlCase{"not_forced_by_empty", "", true, false},
                                           SoftwareGlCase{"not_forced_by_false", "false", true, false}),
                         [](const ::testing::TestParamInfo<SoftwareGlCase>& info) {
                           return std::string(info.param.name);
                         });

// The function takes a folder path: a card0 file alone does not count, a renderD128 file does, and
// a folder that does not exist gives false.
TEST(RenderNode, is_found_by_its_name_in_the_folder) {
  char* dir = g_dir_make_tmp("tk-dri-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string card = std::string(dir) + "/card0";
  const std::string render = std::string(dir) + "/renderD128";
  // Writing zero bytes creates an empty file; only its name matters to render_node_present.
  ASSERT_TRUE(g_file_set_contents(card.c_str(), "", 0, nullptr));
  EXPECT_FALSE(render_node_present(dir));
  ASSERT_TRUE(g_file_set_contents(render.c_str(), "", 0, nullptr));
  EXPECT_TRUE(render_node_present(dir));
  EXPECT_FALSE(render_node_present((std::string(dir) + "/missing").c_str()));
  // Files go before the folder, since g_rmdir removes only an empty folder.
  g_remove(render.c_str());
  g_remove(card.c_str());
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace
}  // namespace tk::gtk::testing
