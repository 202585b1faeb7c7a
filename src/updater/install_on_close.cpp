#include "updater/install_on_close.hpp"

namespace lumivane::updater {

bool intercept_close(const tk::ApplicationHandle&) {
  // Nothing is ever staged until the update manager exists.
  return false;
}

}  // namespace lumivane::updater
