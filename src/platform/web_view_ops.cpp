#include "platform/web_view_ops.hpp"

#include "toolkit/log.hpp"

namespace lumivane::platform {

void enable_swipe_navigation(const tk::WebViewHandle& web_view) {
  if (auto s = web_view.set_swipe_navigation(true); !s) {
    tk::log::warn(TARGET, "balayage non activé: {}", s.error().message);
  }
}

}  // namespace lumivane::platform
