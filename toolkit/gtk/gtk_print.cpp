// Printing on WebKitGTK. The engine's "print" signal says neither which frame
// asked nor whether a user did, and its default handler shows a print dialog
// for any of them. So the engine's request is refused unless the print hook
// lets it through, and the dialog that a user asks for comes another way:
// the top frame's print() hands over to the isolated world (gtk_bridge.cpp),
// which asks here only while the top frame's own user activation is live,
// and this backend then shows the dialog for the web view's main frame
// itself. Nothing depends on the order in which the engine delivers that
// message and its own print request (measured: a script message sent just
// before print() often arrives after it), and no frame's print can take the
// place of the top frame's.
//
// What it costs: the top page's print() returns before the dialog closes,
// where the engine's own would wait for it.

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

// Asks the print hook; without one, or when it throws, nothing prints.
bool print_allowed(const GtkWebView& v, const PrintRequest& request) {
  auto hook = v.hooks.on_print;  // copied: the hook may drop this web view
  if (!hook) return false;
  bool ok = false;
  guarded([&] { ok = hook(request); });
  return ok;
}

// The dialog of one allowed request, run from an idle callback of its own:
// its nested loop then holds neither the engine's message delivery nor the
// backend's task queue.
struct PrintJob {
  std::weak_ptr<GtkBackend*> backend;
  WebViewId web_view = 0;
};

gboolean run_print_dialog(gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  auto backend = job->backend.lock();
  if (!backend) return G_SOURCE_REMOVE;
  auto v = (*backend)->find_web_view(job->web_view);
  if (!v) return G_SOURCE_REMOVE;
  // Prints the main frame: the document whose user asked.
  WebKitPrintOperation* operation = webkit_print_operation_new(v->view);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v->view));
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  v->printing = false;
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // Printing goes on after the dialog: the operation lives until it ends.
    g_signal_connect(operation, "finished", G_CALLBACK(g_object_unref), nullptr);
  } else {
    g_object_unref(operation);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// The isolated world's request: the top frame's print while its user's click
// or key still counts, with the top document's URL.
void on_print_announced(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto v = ctx->backend->find_web_view(ctx->id);
  if (!v || v->printing) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  PrintRequest request{text != nullptr ? text : "", true};
  g_free(text);
  if (!print_allowed(*v, request)) return;
  v->printing = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_print_dialog, new PrintJob{ctx->backend->weak_self(), v->id},
                  [](gpointer job) { delete static_cast<PrintJob*>(job); });
}

// The engine's own request: from a frame, from the top frame without a user
// action, or from a page that went round the top frame's print(). TRUE keeps
// the engine's dialog away.
gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto v = ctx->backend->find_web_view(ctx->id);
  if (!v) return TRUE;
  const char* uri = webkit_web_view_get_uri(view);
  return print_allowed(*v, PrintRequest{uri != nullptr ? uri : "", false}) ? FALSE : TRUE;
}

}  // namespace tk::gtk
