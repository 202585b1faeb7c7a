// A bare WebKitGTK window for the start-up benchmark: the same 1280x800
// undecorated window as the application, with one or two web views in a
// sandboxed web context of its own, the content view loading a page file
// through a custom scheme. It is what the application costs without any of
// its own code.
//
// Usage: minimal_webkit PAGE.html [--views 1|2] [--bar BAR.html]
//                       [--offline-every MS] [--content-url URL] [--gl engine|app]
//   --bar            the title-bar view's page file (default: an empty dark page)
//   --offline-every  call the start page's offline hook every MS milliseconds,
//                    as the application's probe does while the host is down
//   --content-url    load this URL in the content view instead of PAGE.html
//   --gl             engine (default): both views keep the engine's default
//                    compositing; app: the application's choice, the bar
//                    without accelerated compositing, and the content too
//                    where the machine offers only a software GL

#include <dirent.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_path;
static const char* bar_path;

static const char offline_hook[] = "window.__lumivaneOffline && window.__lumivaneOffline()";

static gboolean call_offline_hook(gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), offline_hook, -1, NULL, NULL, NULL, NULL, NULL);
  return G_SOURCE_CONTINUE;
}

static void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  (void)user_data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (strcmp(path, "/bar.html") == 0 && bar_path != NULL) {
    if (!g_file_get_contents(bar_path, &contents, &length, &error)) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
  } else if (strcmp(path, "/bar.html") == 0) {
    static const char bar[] =
        "<!doctype html><html><body style=\"margin:0;background:#020308\"></body></html>";
    contents = g_strdup(bar);
    length = sizeof bar - 1;
  } else if (!g_file_get_contents(page_path, &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, "text/html");
  g_object_unref(stream);
}

// Exact rectangles on every allocation: the bar on top, the content below.
static gboolean child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* rect, gpointer bar) {
  GtkAllocation all;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &all);
  rect->x = 0;
  rect->width = all.width;
  if (child == bar) {
    rect->y = 0;
    rect->height = 32;
  } else {
    rect->y = bar != NULL ? 32 : 0;
    rect->height = all.height - rect->y > 0 ? all.height - rect->y : 0;
  }
  return TRUE;
}

// No DRM render node, or Mesa told to draw in software.
static int software_gl_only(void) {
  const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced != NULL && (strcmp(forced, "1") == 0 || strcmp(forced, "true") == 0 || strcmp(forced, "yes") == 0 ||
                         strcmp(forced, "y") == 0))
    return 1;
  DIR* dri = opendir("/dev/dri");
  if (dri == NULL) return 1;
  int found = 0;
  for (struct dirent* e = readdir(dri); e != NULL && !found; e = readdir(dri)) found = strncmp(e->d_name, "renderD", 7) == 0;
  closedir(dri);
  return !found;
}

static void without_compositing(GtkWidget* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

static void usage(const char* program) {
  g_printerr("usage: %s PAGE.html [--views 1|2] [--bar BAR.html] [--offline-every MS] [--content-url URL]"
             " [--gl engine|app]\n",
             program);
}

int main(int argc, char** argv) {
  int views = 2;
  int offline_every = 0;
  const char* content_url = "bench://localhost/index.html";
  int gl_like_app = 0;
  if (argc < 2) {
    usage(argv[0]);
    return 2;
  }
  page_path = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
    if (strcmp(argv[i], "--views") == 0) {
      views = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--bar") == 0) {
      bar_path = argv[i + 1];
    } else if (strcmp(argv[i], "--offline-every") == 0) {
      offline_every = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--content-url") == 0) {
      content_url = argv[i + 1];
    } else if (strcmp(argv[i], "--gl") == 0 && (strcmp(argv[i + 1], "engine") == 0 || strcmp(argv[i + 1], "app") == 0)) {
      gl_like_app = strcmp(argv[i + 1], "app") == 0;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (views != 1 && views != 2) {
    g_printerr("--views takes 1 or 2\n");
    return 2;
  }
  gtk_init(&argc, &argv);

  // Like the application: a context of its own, web processes in the sandbox.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_local(webkit_web_context_get_security_manager(context),
                                                       "bench");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal_webkit");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  GtkWidget* bar = NULL;
  if (views == 2) {
    bar = webkit_web_view_new_with_context(context);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  }
  GtkWidget* content = webkit_web_view_new_with_context(context);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), content);
  if (gl_like_app) {
    if (bar != NULL) without_compositing(bar);
    if (software_gl_only()) without_compositing(content);
  }
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(child_position), bar);

  if (bar != NULL) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(bar), "bench://localhost/bar.html");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(content), content_url);
  if (offline_every > 0) g_timeout_add(offline_every, call_offline_hook, content);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
