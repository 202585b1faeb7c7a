// The few X11-only calls, kept apart: Xlib's macros (Status, None, Bool)
// clash with the toolkit's names.

#include <gdk/gdkx.h>

#include "gtk_x11.hpp"

namespace tk::gtk {

bool is_x11_display(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

guint32 user_time_for(GdkWindow* window) {
  // The X server's own time, so that focus-stealing prevention sees a fresh request.
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

}  // namespace tk::gtk
