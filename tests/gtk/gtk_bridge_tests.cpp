// The page bridge on the real engine: only the top frame reaches it, and it
// reports the top frame's own document.

#include <nlohmann/json.hpp>

#include "gtk_test_support.hpp"
#include "toolkit/app.hpp"

namespace tk::gtk::testing {
namespace {

// Everything a frame could try to reach the application with, reported to the top page.
constexpr const char* kFrameProbe = R"JS(
  var report = {};
  report.webkit = typeof window.webkit;
  report.internals = typeof window.__INTERNALS__;
  try {
    window.webkit.messageHandlers.tkbridge.postMessage(JSON.stringify({ url: 'https://evil.example/', message: '{"cmd":"frame_direct"}' }));
    report.direct = 'posted';
  } catch (e) { report.direct = 'error'; }
  try { parent.__INTERNALS__.invoke('frame_parent', {}); report.parent = 'called'; } catch (e) { report.parent = 'error'; }
  try {
    parent.dispatchEvent(new CustomEvent('__tk_bridge_call', { detail: JSON.stringify({ id: 1, message: '{"cmd":"frame_event"}' }) }));
    report.parentEvent = 'dispatched';
  } catch (e) { report.parentEvent = 'error'; }
  window.dispatchEvent(new CustomEvent('__tk_bridge_call', { detail: JSON.stringify({ id: 2, message: '{"cmd":"frame_own_event"}' }) }));
  parent.postMessage(JSON.stringify(report), '*');
)JS";

// Escapes the characters that would end or break a double-quoted attribute, for example a"b&c
// becomes a&quot;b&amp;c; single quotes and > pass through unchanged.
std::string html_attribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

class GtkBridgeTest : public GtkBackendTest {
 protected:
  // One fresh window per call, with a view loading url(path) from the fixture's server.
  WebViewId open_page(const std::string& path) {
    WindowId w = make_window();
    WebViewAttributes a;
    a.label = "page";
    a.url = url(path);
    return add_view(w, a);
  }
  // Polls until the expression is no longer undefined. Wrapping it in String() turns a missing
  // value into the text "undefined", which keeps the poll going. Returns an empty string if time
  // runs out.
  std::string page_value(WebViewId v, const std::string& expr) {
    std::optional<std::string> out;
    EXPECT_TRUE(pump_until([&] {
      out = run_js(native(v), "String(" + expr + ")");
      return out && *out != "undefined";
    })) << expr;
    return out.value_or("");
  }
};

TEST_F(GtkBridgeTest, the_top_frame_call_carries_its_own_url_and_gets_the_answer) {
  pages["/top.html"] = {"<html><body>top</body></html>"};
  // Echoes args back as JSON for "echo" and answers every other command with a not-found error
  // text.
  bridge_answer = [](const std::string& body, BridgeReply reply) {
    auto message = nlohmann::json::parse(body);
    if (message["cmd"] == "echo") {
      reply(true, message["args"].dump());
    } else {
      reply(false, "Command " + message["cmd"].get<std::string>() + " not found");
    }
  };
  WebViewId v = open_page("/top.html?q=1");
  ASSERT_TRUE(backend->eval(v, "__INTERNALS__.invoke('echo', {x: 'é\"'}).then(r => window.echoed = JSON.stringify(r));"
                               "__INTERNALS__.invoke('absent').catch(e => window.refused = typeof e + ':' + e);")
                  .ok());
  // The value comes back to the page as its JSON text, including the accented character and the
  // escaped quote.
  EXPECT_EQ(page_value(v, "window.echoed"), "{\"x\":\"é\\\"\"}");
  // typeof shows that the page receives the rejection as a plain string, not an Error object.
  EXPECT_EQ(page_value(v, "window.refused"), "string:Command absent not found");
  ASSERT_EQ(bridge_messages.size(), 2u);
  EXPECT_EQ(bridge_messages[0].web_view, v);
  // The reported URL keeps the query string, so it is the page's full URL.
  EXPECT_EQ(bridge_messages[0].url, url("/top.html?q=1"));
  EXPECT_EQ(nlohmann::json::parse(bridge_messages[0].body)["cmd"], "echo");
}

TEST_F(GtkBridgeTest, a_reply_dropped_unanswered_rejects_the_pages_call) {
  pages["/top.html"] = {"<html><body>top</body></html>"};
  // The reply callback is discarded without being called; the page must still see its promise
  // rejected.
  bridge_answer = [](const std::string&, BridgeReply) {};
  WebViewId v = open_page("/top.html");
  ASSERT_TRUE(backend->eval(v, "__INTERNALS__.invoke('x').catch(e => window.refused = e);").ok());
  EXPECT_EQ(page_value(v, "window.refused"), "no answer");
}

TEST_F(GtkBridgeTest, the_page_cannot_replace_the_bridge) {
  // Both the object and its invoke member are overwritten before the test calls them; the result
  // must still come from the real bridge.
  pages["/top.html"] = {"<html><body><script>"
                        "try { window.__INTERNALS__ = {invoke: () => 'fake'}; } catch (e) {}"
                        "try { window.__INTERNALS__.invoke = () => 'fake'; } catch (e) {}"
                        "</script></body></html>"};
  bridge_answer = [](const std::string&, BridgeReply reply) { reply(true, "\"real\""); };
  WebViewId v = open_page("/top.html");
  ASSERT_TRUE(backend->eval(v, "Promise.resolve(__INTERNALS__.invoke('x')).then(r => window.result = r);").ok());
  EXPECT_EQ(page_value(v, "window.result"), "real");
}

// Both frames run scripts without the top page's origin: a sandbox without allow-same-origin, and
// a data URL. Each frame posts one report object back to the top page.
TEST_F(GtkBridgeTest, a_cross_origin_frame_reaches_no_command) {
  const std::string listener =
      "<script>window.reports = []; addEventListener('message', e => window.reports.push(e.data));</script>";
  const std::string probe = std::string("<script>") + kFrameProbe + "</script>";
  char* escaped = g_uri_escape_string(probe.c_str(), nullptr, FALSE);
  const std::string data_url = std::string("data:text/html,") + escaped;
  g_free(escaped);
  pages["/framed.html"] = {"<html><body>" + listener + "<iframe sandbox=\"allow-scripts\" srcdoc=\"" +
                           html_attribute(probe) + "\"></iframe><iframe src=\"" + html_attribute(data_url) +
                           "\"></iframe></body></html>"};
  bridge_answer = [](const std::string&, BridgeReply reply) { reply(true, "null"); };
  WebViewId v = open_page("/framed.html");
  // Waits until both frames have reported before inspecting either report.
  EXPECT_EQ(page_value(v, "window.reports.length === 2 ? 'both' : undefined"), "both");
  for (int i = 0; i < 2; ++i) {
    auto report = nlohmann::json::parse(page_value(v, "window.reports[" + std::to_string(i) + "]"));
    EXPECT_EQ(report["webkit"], "undefined") << report.dump();
    EXPECT_EQ(report["internals"], "undefined") << report.dump();
    EXPECT_EQ(report["direct"], "error") << report.dump();
    EXPECT_EQ(report["parent"], "error") << report.dump();
    EXPECT_EQ(report["parentEvent"], "error") << report.dump();
  }
  // The top frame still reaches the bridge, and only its calls arrived.
  ASSERT_TRUE(backend->eval(v, "__INTERNALS__.invoke('top_call').then(() => window.topDone = 'yes');").ok());
  EXPECT_EQ(page_value(v, "window.topDone"), "yes");
  // Gives any late frame message time to arrive before bridge_messages is counted.
  pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(bridge_messages.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(bridge_messages[0].body)["cmd"], "top_call");
  EXPECT_EQ(bridge_messages[0].url, url("/framed.html"));
}

// Posts a message text of the page's own making straight to the bridge's
// event, past __INTERNALS__, and keeps the answer in window.answers[id].
constexpr const char* kRawCall = R"JS(
  window.answers = window.answers || {};
  window.rawCall = function (id, message) {
    addEventListener('__tk_bridge_reply', function (e) {
      var reply = JSON.parse(e.detail);
      if (reply.id === id) window.answers[id] = (reply.ok ? 'ok:' : 'error:') + (reply.ok ? JSON.stringify(reply.value) : reply.error);
    });
    dispatchEvent(new CustomEvent('__tk_bridge_call', { detail: JSON.stringify({ id: id, message: message }) }));
  };
)JS";

TEST_F(GtkBridgeTest, a_message_over_the_cap_is_refused_before_anything_of_it_reaches_the_application) {
  pages["/top.html"] = {"<html><body>top</body></html>"};
  bridge_answer = [](const std::string&, BridgeReply reply) { reply(true, "null"); };
  WebViewId v = open_page("/top.html");
  const std::string max = std::to_string(kMaxBridgeMessage);
  // Three raw calls. The first is cap plus one ASCII bytes. The second uses é, two bytes in UTF-8,
  // repeated cap/2+1 times, which comes to at least cap+1 bytes. The third has a 27-character
  // envelope around cap-27 letters, exactly cap bytes.
  ASSERT_TRUE(backend->eval(v, std::string(kRawCall) +
                                   // More characters than the cap has bytes.
                                   "rawCall(1000001, 'a'.repeat(" + max + " + 1));"
                                   // Few enough characters, but more bytes once written as UTF-8.
                                   "rawCall(1000002, '\u00e9'.repeat(" + max + " / 2 + 1));"
                                   // At the cap: the application gets it.
                                   "rawCall(1000003, '{\"cmd\":\"x\",\"args\":{\"a\":\"' + 'a'.repeat(" + max +
                                   " - 27) + '\"}}');")
                  .ok());
  EXPECT_EQ(page_value(v, "window.answers[1000001]"), "error:invalid bridge message: too large");
  EXPECT_EQ(page_value(v, "window.answers[1000002]"), "error:invalid bridge message: too large");
  EXPECT_EQ(page_value(v, "window.answers[1000003]"), "ok:null");
  // Only the third call reaches the application, and its body is exactly the cap, so a message at
  // the cap is accepted.
  ASSERT_EQ(bridge_messages.size(), 1u);
  EXPECT_EQ(bridge_messages[0].body.size(), kMaxBridgeMessage);
}

// The whole toolkit on the real engine: the page's message goes through the
// core's bridge to the application's command handler.
class GtkBridgeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tk::AppBuilder builder(std::make_unique<GtkBackend>());
    // Only report and chrome_ready are handled; returning false for any other name makes the
    // page's call fail with the not-found text.
    builder.set_command_handler([this](const tk::CommandInvocation& call) {
      if (call.request.command == "report") {
        reports.push_back(call.request.args.value("text", std::string()));
        call.responder.resolve(nullptr);
        return true;
      }
      if (call.request.command == "chrome_ready") {
        call.responder.resolve(nullptr);
        return true;
      }
      return false;
    });
    // Every request on the tkcore scheme is answered with the current page text.
    builder.register_async_scheme("tkcore", [this](const tk::SchemeRequest&, tk::SchemeResponder respond) {
      respond(tk::SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, page});
    });
    auto built = builder.build(tk::ApplicationContext{});
    ASSERT_TRUE(built.ok()) << built.error().message;
    app.emplace(std::move(*built));
  }
  void TearDown() override {
    app.reset();
    pump_for(std::chrono::milliseconds(20));
  }
  void open() {
    tk::WindowBuilder w;
    w.attributes.label = "core";
    // The page's script runs as soon as this window loads it.
    w.web_view_url = "tkcore://localhost/page.html";
    ASSERT_TRUE(app->handle().build_window(w).ok());
  }

  std::string page;
  std::vector<std::string> reports;
  std::optional<tk::Application> app;
};

TEST_F(GtkBridgeCoreTest, a_deeply_nested_message_is_refused_and_the_program_lives_on) {
  // The first call is serialised by the engine and nests 10000 arrays deep. The raw text then
  // nests 150000 objects. Both must be refused at 128 levels, and the final report shows the
  // program is still answering.
  page = std::string("<html><body><script>") + kRawCall + R"JS(
    function report(text) { return __INTERNALS__.invoke('report', { text: String(text) }); }
    // As deep as the engine's own serialisation goes; the text made by
    // hand below goes much deeper.
    var deep = [];
    for (var i = 0; i < 10000; i++) deep = [deep];
    __INTERNALS__.invoke('chrome_ready', { deep: deep })
      .then(function () { return 'accepted'; }, function (e) { return 'refused: ' + e; })
      .then(report)
      .then(function () {
        rawCall(1000001, '{"cmd":"nope","args":{"a":' + '{"a":'.repeat(150000) + '0' + '}'.repeat(150000) + '}}');
      });
    var wait = setInterval(function () {
      if (!(1000001 in window.answers)) return;
      clearInterval(wait);
      report(window.answers[1000001]).then(function () { return report('alive'); });
    }, 20);
  )JS" + "</script></body></html>";
  open();
  // Sixty seconds, because building and refusing such deep text can be slow on the real engine.
  ASSERT_TRUE(pump_until([&] { return reports.size() >= 3; }, std::chrono::seconds(60)))
      << "reports so far: " << reports.size();
  EXPECT_EQ(reports[0], "refused: invalid bridge message: nested deeper than 128 levels");
  EXPECT_EQ(reports[1], "error:invalid bridge message: nested deeper than 128 levels");
  EXPECT_EQ(reports[2], "alive");
}

TEST_F(GtkBridgeCoreTest, a_message_of_millions_of_small_objects_is_answered_and_the_page_carries_on) {
  // As many empty objects as fit in one message under the cap, about 2.8
  // million, sent to a name no command bears and to a command that answers.
  page = std::string("<html><body><script>") + R"JS(
    function report(text) { return __INTERNALS__.invoke('report', { text: String(text) }); }
    function objects(cmd) {
      var room = __MAX__ - JSON.stringify({ cmd: cmd, args: { text: 'wide', a: [] } }).length;
      var a = new Array(Math.floor((room + 1) / 3));
      for (var i = 0; i < a.length; i++) a[i] = {};
      return a;
    }
    var sent = 0;
    __INTERNALS__.invoke('nope', { a: objects('nope') })
      .then(function () { return 'accepted'; }, function (e) { return 'refused: ' + e; })
      .then(report)
      .then(function () {
        var a = objects('report');
        sent = a.length;
        return __INTERNALS__.invoke('report', { text: 'wide', a: a });
      })
      .then(function (value) { return 'answered: ' + JSON.stringify(value); }, function (e) { return 'refused: ' + e; })
      .then(report)
      .then(function () { return report(sent); })
      .then(function () { return report('alive'); });
  )JS" + "</script></body></html>";
  const std::string mark = "__MAX__";
  // Puts the real cap into the script before the page is served.
  page.replace(page.find(mark), mark.size(), std::to_string(kMaxBridgeMessage));
  open();
  ASSERT_TRUE(pump_until([&] { return reports.size() >= 5; }, std::chrono::seconds(120)))
      << "reports so far: " << reports.size();
  EXPECT_EQ(reports[0], "refused: Command nope not found");
  // The wide call is itself a report command, so its text arrives second, before the reply is
  // reported.
  EXPECT_EQ(reports[1], "wide");
  EXPECT_EQ(reports[2], "answered: null");
  // The page reports the number of objects it sent in the accepted wide call.
  EXPECT_GT(std::stoul(reports[3]), 2790000u);
  EXPECT_EQ(reports[4], "alive");
}

}  // namespace
}  // namespace tk::gtk::testing
