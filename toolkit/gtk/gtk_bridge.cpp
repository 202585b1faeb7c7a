// The page bridge on WebKitGTK. A script message handler of the main world
// would be visible in every frame, and nothing tells which frame posted to
// it; so the handler lives in an isolated script world that no page can
// reach, and only a top-frame script of that world posts to it, with its
// own document's URL. The page's window.__INTERNALS__ (top frame only)
// talks to that script through DOM events that carry JSON texts.

#include <atomic>

#include <nlohmann/json.hpp>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

constexpr const char* kHandler = "tkbridge";
constexpr const char* kWorld = "tk-bridge";

// Main world, top frame: the page's side. Built-ins are taken before any page
// script runs, so a page cannot intercept its own calls by replacing them.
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
constexpr const char* kWorldScript = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tkbridge;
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
    handler.postMessage(JSON.stringify({ url: location.href, message: call.message })).then(function (text) {
      var reply;
      try { reply = JSON.parse(text); } catch (e) { reply = { ok: false, error: 'invalid answer' }; }
      answer(id, reply);
    }, function (error) {
      answer(id, { ok: false, error: String(error && error.message || error) });
    });
  });
})();)JS";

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
  char* raw = jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  nlohmann::json envelope = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object() || !envelope.contains("url") || !envelope["url"].is_string() ||
      !envelope.contains("message") || !envelope["message"].is_string()) {
    answer(false, "invalid bridge message");
    return TRUE;
  }
  std::string url = envelope["url"].get<std::string>();
  std::string message = envelope["message"].get<std::string>();
  guarded([&] { ctx->backend->deliver_bridge_message(ctx->id, std::move(url), std::move(message), answer); });
  return TRUE;
}

}  // namespace

void GtkBackend::install_page_bridge(WebKitUserContentManager* content, WebViewId id) {
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  connect_ctx(content, signal.c_str(), G_CALLBACK(on_bridge_message), this, id);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  WebKitUserScript* world = webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(world);
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
}

void GtkBackend::deliver_bridge_message(WebViewId id, std::string url, std::string body, BridgeReply reply) {
  if (!find_web_view(id)) return reply(false, "the web view is gone");
  auto callback = events_.on_bridge_message;  // copied: the callback may replace the events
  if (!callback) return reply(false, "no command handler");
  callback(id, std::move(url), std::move(body), std::move(reply));
}

}  // namespace tk::gtk
