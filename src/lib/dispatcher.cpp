#include "lib/dispatcher.hpp"

namespace lumivane::lib {

bool invoke_handler(const tk::CommandInvocation&) {
  // The window, navigation and update commands come with the title bar and the updater.
  return false;
}

}  // namespace lumivane::lib
