// Top-level windows: creation, their events, and the window operations.

#include <algorithm>
#include <cmath>

#include "gtk_backend_impl.hpp"
#include "gtk_x11.hpp"

namespace tk::gtk {
namespace {

// Creates top-level GTK windows, each a GtkWindowRec in windows_ holding an overlay on which web
// views are placed, and turns their GTK signals into WindowEvents. Each handler receives a
// SignalCtx with the backend and the window id and looks the record up again. Signals that arrive
// after finish_destroy has removed the record therefore do nothing. Sizes and positions are
// converted between GTK's application pixels and physical pixels by the widget scale factor. A
// close goes through handle_close_request, which stops if emit returns true, and then through
// finish_destroy, which drops the web views and the record before destroying the widget.
constexpr int kCornerRadius = 8;

GtkBackend* backend_of(gpointer data) { return static_cast<SignalCtx*>(data)->backend; }
std::uint64_t id_of(gpointer data) { return static_cast<SignalCtx*>(data)->id; }

// Uses integer division with a floor of 1 on the result; a scale of 0 is treated as 1. For
// example, 1921 physical pixels at scale 2 give 960.
int to_logical(std::uint32_t physical, int scale) { return std::max(1, static_cast<int>(physical) / std::max(1, scale)); }

// Multiplies the application-pixel size by the scale factor and clamps negative products to 0
// before the unsigned cast.
PhysicalSize physical_size(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {static_cast<std::uint32_t>(std::max(0, w * s)), static_cast<std::uint32_t>(std::max(0, h * s))};
}

// Not clamped: a window left of or above the origin keeps its negative coordinates.
PhysicalPosition physical_position(GtkWindow* window) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {x * s, y * s};
}

// Returning TRUE keeps GTK's default handler from destroying the window, so the close can still be
// refused.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  backend_of(data)->handle_close_request(id_of(data));
  return TRUE;  // the backend destroys the window itself when nobody holds it
}

// When finish_destroy itself destroyed the widget, the record is already gone and this call does
// nothing.
void on_destroy(GtkWidget*, gpointer data) { backend_of(data)->finish_destroy(id_of(data), true); }

// Compares against the geometry stored from the last event, so the first configure reports both a
// resize and a move.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  GtkBackend* b = backend_of(data);
  WindowId id = id_of(data);
  auto w = b->find_window(id);
  if (!w) return FALSE;
  PhysicalSize size = physical_size(w->window);
  PhysicalPosition pos = physical_position(w->window);
  bool resized = !w->have_geometry || size != w->last_size;
  bool moved = !w->have_geometry || pos != w->last_position;
  w->have_geometry = true;
  w->last_size = size;
  w->last_position = pos;
  if (resized) {
    // The shape is recomputed for the new size before listeners hear of it.
    b->apply_round_corners(*w);
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = size;
    b->emit(id, e);
  }
  // The window is looked up again because a listener of the resize event may have destroyed it.
  if (moved && b->find_window(id)) {
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = pos;
    b->emit(id, e);
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  GtkBackend* b = backend_of(data);
  auto w = b->find_window(id_of(data));
  if (!w) return FALSE;
  bool in = event->in != 0;
  // focus_left runs on every focus-out, before the duplicate check below.
  if (!in) w->keys.focus_left();
  // A second event in the same direction emits nothing.
  if (in == w->focused) return FALSE;
  w->focused = in;
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = in;
  b->emit(w->id, e);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  GtkBackend* b = backend_of(data);
  auto w = b->find_window(id_of(data));
  if (!w) return FALSE;
  // The whole new state is stored, including bits that emit no event; is_minimized, is_fullscreen
  // and apply_round_corners read it.
  w->state = event->new_window_state;
  constexpr int watched = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  if ((event->changed_mask & watched) != 0) {
    b->apply_round_corners(*w);
    WindowEvent e;
    e.kind = WindowEventKind::StateChanged;
    e.size = physical_size(w->window);
    b->emit(w->id, e);
  }
  return FALSE;
}

// Every key event comes to the window before the widget with the focus (a
// web view) gets it, and once more when the engine hands back a key that
// the page did not use.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  GtkBackend* b = backend_of(data);
  auto w = b->find_window(id_of(data));
  if (!w) return FALSE;
  // Keys are tracked by hardware keycode; user_input is reported only when keys.press returns true
  // for a press.
  if (event->type == GDK_KEY_RELEASE) {
    w->keys.release(event->hardware_keycode);
  } else if (w->keys.press(event->hardware_keycode, event->time)) {
    b->user_input(w->id);
  }
  return FALSE;
}

// A press of a button in the window, outside any web view; the double and
// triple clicks that GTK adds after a second or third press are no presses.
gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer data) {
  if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return FALSE;
  backend_of(data)->user_input(id_of(data));
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  GtkBackend* b = backend_of(data);
  auto w = b->find_window(id_of(data));
  if (!w) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  // Notifications that leave the scale unchanged emit nothing.
  if (scale == w->scale) return;
  w->scale = scale;
  WindowEvent e;
  e.kind = WindowEventKind::ScaleFactorChanged;
  e.scale_factor = scale;
  e.size = physical_size(w->window);
  b->emit(w->id, e);
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto w = backend_of(data)->find_window(id_of(data));
  // A zero wm_functions means create_window restricted nothing; the functions can only be set once
  // the GdkWindow exists, which is at realize.
  if (!w || w->wm_functions == 0) return;
  gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(w->wm_functions));
}

// Places each web view at its own logical rectangle on every allocation.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer data) {
  GtkBackend* b = backend_of(data);
  auto w = b->find_window(id_of(data));
  if (!w) return FALSE;
  for (WebViewId vid : w->web_views) {
    auto v = b->find_web_view(vid);
    if (!v || GTK_WIDGET(v->view) != child) continue;
    const LogicalRect& r = v->bounds;
    // Both edges are rounded and the width is their difference, so views that touch stay touching.
    // For example, x=10.4 and width=20.2 give x0=10 and a right edge of lround(30.6)=31, hence a
    // width of 21.
    long x0 = std::lround(r.x), y0 = std::lround(r.y);
    out->x = static_cast<int>(x0);
    out->y = static_cast<int>(y0);
    out->width = static_cast<int>(std::max(0L, std::lround(r.x + r.width) - x0));
    out->height = static_cast<int>(std::max(0L, std::lround(r.y + r.height) - y0));
    return TRUE;
  }
  // The drawing area and any other child that is no known web view get FALSE, so the overlay
  // places them itself.
  return FALSE;
}

GdkPixbuf* pixbuf_from(const Icon& icon) {
  // The product is taken in size_t so that it cannot overflow int. A 16x16 icon needs 1024 bytes;
  // extra bytes are ignored, and too few give nullptr.
  std::size_t needed = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.rgba == nullptr || icon.width == 0 || icon.height == 0 || icon.size < needed) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on how long icon.rgba lives.
  GBytes* bytes = g_bytes_new(icon.rgba, needed);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// Connects the window's and the overlay's handlers, each with the backend and window id;
// create_window calls it once, after the record is in windows_.
void GtkBackend::connect_window_signals(GtkWindowRec& w) {
  connect_ctx(w.window, "delete-event", G_CALLBACK(on_delete), this, w.id);
  connect_ctx(w.window, "destroy", G_CALLBACK(on_destroy), this, w.id);
  // Before the class handler, which stops the emission.
  connect_ctx(w.window, "configure-event", G_CALLBACK(on_configure), this, w.id);
  connect_ctx(w.window, "focus-in-event", G_CALLBACK(on_focus), this, w.id);
  connect_ctx(w.window, "focus-out-event", G_CALLBACK(on_focus), this, w.id);
  connect_ctx(w.window, "window-state-event", G_CALLBACK(on_window_state), this, w.id);
  connect_ctx(w.window, "key-press-event", G_CALLBACK(on_key), this, w.id);
  connect_ctx(w.window, "key-release-event", G_CALLBACK(on_key), this, w.id);
  connect_ctx(w.window, "button-press-event", G_CALLBACK(on_button_press), this, w.id);
  connect_ctx(w.window, "notify::scale-factor", G_CALLBACK(on_scale_factor), this, w.id);
  connect_ctx(w.window, "realize", G_CALLBACK(on_realize), this, w.id, true);
  connect_ctx(w.overlay, "get-child-position", G_CALLBACK(on_child_position), this, w.id);
}

// Fails only when the backend is not initialised; every attribute is applied before the window is
// shown.
Result<WindowId> GtkBackend::create_window(const WindowAttributes& a) {
  if (!initialised_) return make_error("backend not initialised");
  auto w = std::make_shared<GtkWindowRec>();
  w->id = next_id_++;
  w->label = a.label;
  w->decorated = a.decorations;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = w->window;
  gtk_window_set_title(win, a.title.c_str());
  gtk_window_set_decorated(win, a.decorations);
  // Sizes are rounded and kept at least 1.
  gtk_window_set_default_size(win, std::max(1L, std::lround(a.width)), std::max(1L, std::lround(a.height)));
  GdkGeometry geometry{};
  int hints = 0;
  // When only one side is given, the other minimum defaults to 1 and a missing maximum defaults to
  // G_MAXSHORT.
  if (a.min_width || a.min_height) {
    hints |= GDK_HINT_MIN_SIZE;
    geometry.min_width = static_cast<int>(std::lround(a.min_width.value_or(1)));
    geometry.min_height = static_cast<int>(std::lround(a.min_height.value_or(1)));
  }
  if (a.max_width || a.max_height) {
    hints |= GDK_HINT_MAX_SIZE;
    geometry.max_width = static_cast<int>(std::lround(a.max_width.value_or(G_MAXSHORT)));
    geometry.max_height = static_cast<int>(std::lround(a.max_height.value_or(G_MAXSHORT)));
  }
  if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(win, a.resizable);
  if (a.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (a.x && a.y) {
    gtk_window_move(win, static_cast<int>(std::lround(*a.x)), static_cast<int>(std::lround(*a.y)));
  }
  gtk_window_set_keep_above(win, a.always_on_top);
  // If both are asked for, keep-above wins and keep-below is turned off.
  gtk_window_set_keep_below(win, a.always_on_bottom && !a.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, a.skip_taskbar);
  if (a.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_deletable(win, a.closable);
  gtk_window_set_focus_on_map(win, a.focus);
  // wm_functions is only set when something is disabled; move and resize are always kept, and
  // on_realize applies the set.
  if (!a.maximizable || !a.minimizable || !a.closable) {
    int f = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
    if (a.minimizable) f |= GDK_FUNC_MINIMIZE;
    if (a.maximizable) f |= GDK_FUNC_MAXIMIZE;
    if (a.closable) f |= GDK_FUNC_CLOSE;
    w->wm_functions = f;
  }
  if (a.maximized) gtk_window_maximize(win);
  if (a.fullscreen) gtk_window_fullscreen(win);
  if (a.icon) {
    if (GdkPixbuf* pb = pixbuf_from(*a.icon)) {
      gtk_window_set_icon(win, pb);
      g_object_unref(pb);
    }
  }
  // An empty main child: the overlay asks for no size, so the window can shrink freely.
  w->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(w->overlay), gtk_drawing_area_new());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->overlay));
  gtk_widget_show_all(GTK_WIDGET(w->overlay));
  w->scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  // The record is registered before signals are connected and before the window is shown, so the
  // first events find it.
  windows_[w->id] = w;
  connect_window_signals(*w);
  if (a.visible) gtk_widget_show(GTK_WIDGET(win));
  return w->id;
}

void GtkBackend::handle_close_request(WindowId id) {
  auto w = find_window(id);
  if (!w || w->destroying) return;
  WindowEvent e;
  e.kind = WindowEventKind::CloseRequested;
  // A true result from emit ends the request and the window stays open.
  if (emit(id, e)) return;
  finish_destroy(id, true);
}

void GtkBackend::finish_destroy(WindowId id, bool report) {
  auto w = find_window(id);
  // The destroying flag and the erase below stop re-entry: gtk_widget_destroy emits "destroy",
  // whose handler then finds no record.
  if (!w || w->destroying) return;
  w->destroying = true;
  // Iterates over a copy because drop_web_view removes each id from w->web_views.
  for (WebViewId vid : std::vector<WebViewId>(w->web_views)) drop_web_view(vid);
  windows_.erase(id);
  // Handlers find nothing by this id any more, so the destruction itself reports nothing.
  gtk_widget_destroy(GTK_WIDGET(w->window));
  if (report) {
    WindowEvent e;
    e.kind = WindowEventKind::Destroyed;
    emit(id, e);
  }
}

Status GtkBackend::close_window(WindowId id) {
  if (!find_window(id)) return not_found("window");
  handle_close_request(id);
  return ok_status();
}

Status GtkBackend::destroy_window(WindowId id) {
  if (!find_window(id)) return not_found("window");
  finish_destroy(id, true);
  return ok_status();
}

#define TK_WINDOW_OR_FAIL(name, id)      \
  auto name = find_window(id);           \
  if (!name) return not_found("window")

Status GtkBackend::show_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_widget_show(GTK_WIDGET(w->window));
  // Showing moves the focus to the first focusable child; a web view created
  // without focus must not take it that way.
  if (GtkWidget* focus = gtk_window_get_focus(w->window); focus != nullptr && WEBKIT_IS_WEB_VIEW(focus)) {
    auto v = web_view_for(WEBKIT_WEB_VIEW(focus));
    if (v && !v->wants_focus) gtk_window_set_focus(w->window, nullptr);
  }
  return ok_status();
}

Status GtkBackend::hide_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_widget_hide(GTK_WIDGET(w->window));
  return ok_status();
}

Status GtkBackend::focus_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_present_with_time(w->window, user_time_for(gtk_widget_get_window(GTK_WIDGET(w->window))));
  return ok_status();
}

Status GtkBackend::minimize_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_iconify(w->window);
  return ok_status();
}

Status GtkBackend::unminimize_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_deiconify(w->window);
  return ok_status();
}

Status GtkBackend::maximize_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_maximize(w->window);
  return ok_status();
}

Status GtkBackend::unmaximize_window(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_unmaximize(w->window);
  return ok_status();
}

Status GtkBackend::set_fullscreen(WindowId id, bool on) {
  TK_WINDOW_OR_FAIL(w, id);
  if (on) {
    gtk_window_fullscreen(w->window);
  } else {
    gtk_window_unfullscreen(w->window);
  }
  return ok_status();
}

Status GtkBackend::set_window_title(WindowId id, const std::string& title) {
  TK_WINDOW_OR_FAIL(w, id);
  gtk_window_set_title(w->window, title.c_str());
  return ok_status();
}

Status GtkBackend::set_window_icon(WindowId id, const Icon& icon) {
  TK_WINDOW_OR_FAIL(w, id);
  GdkPixbuf* pb = pixbuf_from(icon);
  if (pb == nullptr) return make_error("invalid icon");
  gtk_window_set_icon(w->window, pb);
  g_object_unref(pb);
  return ok_status();
}

Status GtkBackend::start_window_drag(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  // An unmapped window cannot be moved by the window manager, so this is an error.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) return make_error("window not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return make_error("no pointer");
  // The page asks after its press went through the bridge: if the button is
  // already up, a move started now would stick the window to the pointer
  // until the next click.
  GdkModifierType buttons = GdkModifierType(0);
  gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(w->window)), nullptr, &buttons);
  // With button 1 already up, the call succeeds without starting a move.
  if ((buttons & GDK_BUTTON1_MASK) == 0) return ok_status();
  int x = 0, y = 0;
  // With a null screen argument, the position is read in root-window coordinates.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  return ok_status();
}

// Rounded corners by shaping the window: works on X11 without a compositor
// (the corners are aliased) and is left off while maximized or fullscreen.
bool GtkBackend::request_round_corners(WindowId id) {
  // Returns false for decorated windows, non-X11 displays or displays without shape support; once
  // it succeeds, the flag stays set for the window's life.
  auto w = find_window(id);
  if (!w || w->decorated) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  if (display == nullptr || !is_x11_display(display) || !gdk_display_supports_shapes(display)) return false;
  w->round_corners = true;
  apply_round_corners(*w);
  return true;
}

void GtkBackend::apply_round_corners(GtkWindowRec& w) {
  if (!w.round_corners) return;
  GtkWidget* widget = GTK_WIDGET(w.window);
  constexpr int square = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  const int r = kCornerRadius;
  // Maximized, fullscreen or tiled windows, and windows smaller than 16 pixels on either side at
  // radius 8, have their shape removed.
  if ((w.state & square) != 0 || width < 2 * r || height < 2 * r) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  cairo_rectangle_int_t middle{0, r, width, height - 2 * r};
  cairo_region_union_rectangle(region, &middle);
  // Each corner row is inset by the distance from the circle's edge at that row's centre. At r=8,
  // row 0 has dy=7.5, so 8-sqrt(7.75) rounds to an inset of 5; row 7 has dy=0.5, so 8-sqrt(63.75)
  // rounds to 0.
  for (int i = 0; i < r; ++i) {
    double dy = r - i - 0.5;
    int inset = static_cast<int>(std::lround(r - std::sqrt(static_cast<double>(r) * r - dy * dy)));
    cairo_rectangle_int_t top{inset, i, width - 2 * inset, 1};
    cairo_rectangle_int_t bottom{inset, height - 1 - i, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

Result<double> GtkBackend::scale_factor(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

Result<PhysicalSize> GtkBackend::inner_size(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return physical_size(w->window);
}

Result<PhysicalSize> GtkBackend::outer_size(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
  // An undecorated or unrealized window reports its inner size.
  if (!w->decorated || gdk == nullptr) return physical_size(w->window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width * s)),
                      static_cast<std::uint32_t>(std::max(0, frame.height * s))};
}

Result<PhysicalPosition> GtkBackend::outer_position(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return physical_position(w->window);
}

// gtk_window_resize sizes the client area: the frame comes on top.
Status GtkBackend::set_inner_size(WindowId id, PhysicalSize size) {
  TK_WINDOW_OR_FAIL(w, id);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  // Converted with to_logical, so any physical size maps to at least 1 application pixel.
  gtk_window_resize(w->window, to_logical(size.width, s), to_logical(size.height, s));
  return ok_status();
}

Status GtkBackend::set_outer_position(WindowId id, PhysicalPosition pos) {
  TK_WINDOW_OR_FAIL(w, id);
  int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  // Integer division truncates toward zero, so -3 at scale 2 becomes -1.
  gtk_window_move(w->window, pos.x / s, pos.y / s);
  return ok_status();
}

Result<bool> GtkBackend::is_maximized(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return gtk_window_is_maximized(w->window) != 0;
}

Result<bool> GtkBackend::is_minimized(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  // Read from the state stored by on_window_state, not from the window system.
  return (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkBackend::is_fullscreen(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<bool> GtkBackend::is_visible(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return gtk_widget_get_visible(GTK_WIDGET(w->window)) != 0;
}

Result<bool> GtkBackend::is_focused(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return gtk_window_is_active(w->window) != 0;
}

Result<bool> GtkBackend::is_resizable(WindowId id) {
  TK_WINDOW_OR_FAIL(w, id);
  return gtk_window_get_resizable(w->window) != 0;
}

#undef TK_WINDOW_OR_FAIL

// Work areas exclude panels. A missing monitor is skipped, so list positions need not match GDK's
// indices.
std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // GDK gives application pixels; windows are placed in physical ones.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor m;
    m.position = {area.x * scale, area.y * scale};
    m.size = {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
              static_cast<std::uint32_t>(std::max(0, area.height * scale))};
    m.scale_factor = scale;
    m.primary = gdk_monitor_is_primary(monitor) != 0;
    out.push_back(m);
  }
  return out;
}

}  // namespace tk::gtk
