#include "lib/dispatcher.hpp"

#include <fmt/format.h>

namespace lumivane::lib {

void invoke_handler(const tk::InvokeRequest& request, tk::InvokeResponder responder) {
  // The window, navigation and update commands come with the title bar and the updater.
  responder.reject(fmt::format("Command {} not found", request.command));
}

}  // namespace lumivane::lib
