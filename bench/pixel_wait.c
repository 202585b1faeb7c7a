// Waits until a mapped top-level window of the display shows a colour at a
// point near its bottom-left corner, and prints the CLOCK_MONOTONIC time at
// which it first did, in seconds. The start-up benchmark starts this before
// the program it measures, so both programs are timed the same way: from
// the outside, by the first frame of the page's background.
//
// Usage: pixel_wait RRGGBB TIMEOUT_SECONDS   (DISPLAY from the environment)
// Prints "ready" once connected, then the time.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;  // A window may vanish between the query and the read.
}

static int shows_colour(Display* display, Window window, unsigned long want) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) return 0;
  if (attrs.map_state != IsViewable || attrs.width < 400 || attrs.height < 300) return 0;
  XImage* image = XGetImage(display, window, 20, attrs.height - 20, 1, 1, AllPlanes, ZPixmap);
  if (image == NULL) return 0;
  unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel == want;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RRGGBB TIMEOUT_SECONDS\n", argv[0]);
    return 2;
  }
  unsigned long want = strtoul(argv[1], NULL, 16);
  double deadline = now() + atof(argv[2]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "pixel_wait: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  printf("ready\n");
  fflush(stdout);
  Window root = DefaultRootWindow(display);
  const struct timespec pause = {0, 2 * 1000 * 1000};
  while (now() < deadline) {
    Window parent, unused;
    Window* children = NULL;
    unsigned int count = 0;
    if (XQueryTree(display, root, &unused, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        if (shows_colour(display, children[i], want)) {
          printf("%.6f\n", now());
          XFree(children);
          XCloseDisplay(display);
          return 0;
        }
      }
      if (children != NULL) XFree(children);
    }
    nanosleep(&pause, NULL);
  }
  XCloseDisplay(display);
  fprintf(stderr, "pixel_wait: colour %06lx not seen\n", want);
  return 1;
}
