// The page bridge on WebKitGTK. A script message handler of the main world
// would be visible in every frame, and nothing tells which frame posted to
// it; so the handler lives in an isolated script world that no page can
// reach, and only a top-frame script of that world posts to it, with its
// own document's URL. The page's window.__INTERNALS__ (top frame only)
// talks to that script through DOM events that carry JSON texts.
//
// What this guarantees: no frame reaches a command, and the URL that comes
// with a message is the top frame's own. It does not keep the top page from
// seeing or making its own calls (it can send any message text, and read the
// answers); everything in a message is the page's, and is checked as such.
//
// The top frame's window.print() goes the same way: the page's print hands
// over to the isolated world, which alone can read the top frame's own user
// activation and ask the backend for a print dialog (see gtk_print.cpp).

#include <atomic>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

constexpr const char* kHandler = "tkbridge";
constexpr const char* kPrintHandler = "tkprint";
constexpr const char* kWorld = "tk-bridge";

// Main world, top frame: the page's side. Built-ins are taken before any page
// script runs, so that the bridge keeps working when the page replaces them;
// this is no boundary: the page shares this world.
constexpr const char* kPageScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__INTERNALS__')) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var Custom = window.CustomEvent;
  var P = window.Promise;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var pending = Object.create(null);
  var next = 0;
  listen.call(window, '__tk_bridge_reply', function (event) {
    if (typeof event.detail !== 'string') return;
    var reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    var call = reply && pending[reply.id];
    if (!call) return;
    delete pending[reply.id];
    if (reply.ok === true) call.resolve(reply.value); else call.reject(String(reply.error));
  });
  var internals = Object.freeze({
    invoke: function (cmd, args) {
      return new P(function (resolve, reject) {
        var message;
        try {
          message = stringify({ cmd: cmd, args: args === undefined ? {} : args });
        } catch (e) {
          reject(String(e && e.message || e));
          return;
        }
        var id = ++next;
        pending[id] = { resolve: resolve, reject: reject };
        dispatch.call(window, new Custom('__tk_bridge_call', { detail: stringify({ id: id, message: message }) }));
      });
    }
  });
  Object.defineProperty(window, '__INTERNALS__', { value: internals, writable: false, configurable: false });
})();)JS";

// Isolated world, top frame: the only script that can post to the handler.
// It posts the top frame's URL as a JSON string, a line feed (which JSON text
// never holds raw), then the page's message as it is; a message that cannot
// fit the cap (more UTF-16 units than the cap has bytes) never leaves.
constexpr const char* kWorldScript = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tkbridge;
  var MAX = __TK_MAX_MESSAGE__;
  function answer(id, reply) {
    window.dispatchEvent(new CustomEvent('__tk_bridge_reply', { detail: JSON.stringify({
      id: id, ok: reply.ok === true, value: reply.value, error: reply.error }) }));
  }
  window.addEventListener('__tk_bridge_call', function (event) {
    if (typeof event.detail !== 'string') return;
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.message !== 'string') return;
    var id = call.id;
    var url = JSON.stringify(String(location.href));
    if (call.message.length > MAX || url.length > MAX) {
      answer(id, { ok: false, error: 'invalid bridge message: too large' });
      return;
    }
    handler.postMessage(url + '\n' + call.message).then(function (text) {
      var reply;
      try { reply = JSON.parse(text); } catch (e) { reply = { ok: false, error: 'invalid answer' }; }
      answer(id, reply);
    }, function (error) {
      answer(id, { ok: false, error: String(error && error.message || error) });
    });
  });
})();)JS";

// Main world, top frame: the page's print() only hands over to the isolated
// world; the page may send that event itself, which is the same as calling
// print(). A page that goes round it (another frame's print, the editing
// command) reaches the engine's own request, which tells nothing of who
// asked and is refused unless the print hook lets it through.
constexpr const char* kPrintPageScript = R"JS((function () {
  'use strict';
  var dispatch = EventTarget.prototype.dispatchEvent;
  var PlainEvent = window.Event;
  var own = Object.getOwnPropertyDescriptor(window, 'print');
  if (!own || typeof own.value !== 'function') return;
  own.value = function print() { dispatch.call(window, new PlainEvent('__tk_print')); };
  Object.defineProperty(window, 'print', own);
})();)JS";

// Isolated world, top frame: the top frame's user activation, which no page
// script can fake from here, decides. While the user's click or key still
// counts, the backend is asked to show the dialog for this document; the
// engine's own print request (that the page could also reach by itself) is
// then never made. Otherwise the engine's request goes ahead, and is judged
// as one that no user asked for.
constexpr const char* kPrintWorldScript = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tkprint;
  var enginePrint = window.print;
  var activation = navigator.userActivation;
  var MAX = __TK_MAX_MESSAGE__;
  window.addEventListener('__tk_print', function () {
    var url = String(location.href);
    if (activation && activation.isActive === true && url.length <= MAX) {
      handler.postMessage(url);
    } else {
      enginePrint.call(window);
    }
  });
})();)JS";

std::string with_message_cap(std::string script) {
  const std::string_view mark = "__TK_MAX_MESSAGE__";
  script.replace(script.find(mark), mark.size(), std::to_string(kMaxBridgeMessage));
  return script;
}

std::string world_script() { return with_message_cap(kWorldScript); }

// One message's reply, given once on the main thread. A reply dropped
// unanswered still settles the page's promise, with an error.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { answer(false, "no answer"); }

  void answer(bool ok, std::string payload) {
    if (answered_.exchange(true)) return;
    std::string text;
    if (ok) {
      text = "{\"ok\":true,\"value\":" + payload + "}";
    } else {
      text = nlohmann::json{{"ok", false}, {"error", payload}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace);
    }
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto done = [reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (queue_->on_main_thread()) {
      done();
    } else {
      // Once the loop is gone nothing may touch WebKit off the main thread: the references stay.
      (void)post_to(queue_, std::move(done));
    }
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto pending = std::make_shared<PendingReply>(ctx->backend->queue(), reply, jsc_value_get_context(value));
  BridgeReply answer = [pending](bool ok, std::string payload) { pending->answer(ok, std::move(payload)); };
  if (!jsc_value_is_string(value)) {
    answer(false, "invalid bridge message");
    return TRUE;
  }
  // The text is the engine's copy; each part is checked against the cap
  // before anything else is copied or parsed.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> raw(jsc_value_to_string_as_bytes(value),  // NULs kept
                                                         &g_bytes_unref);
  gsize raw_size = 0;
  const char* raw_data = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &raw_size)) : nullptr;
  const std::string_view text = raw_data != nullptr ? std::string_view(raw_data, raw_size) : std::string_view();
  const std::size_t line_end = text.find('\n');
  const std::string_view url_json = text.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  if (url_json.size() > kMaxBridgeMessage || body.size() > kMaxBridgeMessage) {
    answer(false, "invalid bridge message: too large");
    return TRUE;
  }
  nlohmann::json url = nlohmann::json::parse(url_json, nullptr, /*allow_exceptions=*/false);
  if (line_end == std::string_view::npos || !url.is_string()) {
    answer(false, "invalid bridge message");
    return TRUE;
  }
  std::string message(body);
  raw.reset();
  guarded([&] {
    ctx->backend->deliver_bridge_message(ctx->id, std::move(url.get_ref<std::string&>()), std::move(message), answer);
  });
  return TRUE;
}

}  // namespace

void GtkBackend::install_page_bridge(WebKitUserContentManager* content, WebViewId id) {
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  connect_ctx(content, signal.c_str(), G_CALLBACK(on_bridge_message), this, id);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  const std::string world_source = world_script();
  WebKitUserScript* world = webkit_user_script_new_for_world(world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(world);
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);

  std::string print_signal = std::string("script-message-received::") + kPrintHandler;
  connect_ctx(content, print_signal.c_str(), G_CALLBACK(on_print_announced), this, id);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kPrintHandler, kWorld);
  const std::string print_world = with_message_cap(kPrintWorldScript);
  WebKitUserScript* print_world_script = webkit_user_script_new_for_world(
      print_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, print_world_script);
  webkit_user_script_unref(print_world_script);
  WebKitUserScript* print_page = webkit_user_script_new(kPrintPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, print_page);
  webkit_user_script_unref(print_page);
}

void GtkBackend::deliver_bridge_message(WebViewId id, std::string url, std::string body, BridgeReply reply) {
  if (!find_web_view(id)) return reply(false, "the web view is gone");
  auto callback = events_.on_bridge_message;  // copied: the callback may replace the events
  if (!callback) return reply(false, "no command handler");
  callback(id, std::move(url), std::move(body), std::move(reply));
}

}  // namespace tk::gtk
