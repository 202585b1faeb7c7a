#pragma once

#include <gdk/gdk.h>

namespace tk::gtk {

bool is_x11_display(GdkDisplay* display);
// A timestamp for a request made on the user's behalf: the server time on X11.
guint32 user_time_for(GdkWindow* window);

}  // namespace tk::gtk
