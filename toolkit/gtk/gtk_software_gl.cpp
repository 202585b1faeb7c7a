// Whether the machine offers only a software GL. WebKit composites with GL
// when it can; on a software rasteriser that costs every accelerated web
// process its own GL buffers and the compiling of its shaders before the
// first frame, for nothing a CPU-drawn page lacks (WebGL still works).

#include <string_view>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {

bool software_gl_only(const char* libgl_always_software, bool render_node_present) {
  if (libgl_always_software != nullptr) {
    const std::string_view v(libgl_always_software);
    // The values Mesa reads as true.
    if (v == "1" || v == "true" || v == "yes" || v == "y") return true;
  }
  // Every GPU driver that renders offers a render node; without one, Mesa falls back to software.
  return !render_node_present;
}

bool render_node_present(const char* dri_dir) {
  GDir* dir = g_dir_open(dri_dir, 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

}  // namespace tk::gtk
