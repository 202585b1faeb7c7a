#include "updater/update_commands.hpp"

#include <array>
#include <string_view>

namespace lumivane::updater {

namespace {
constexpr std::array<std::string_view, 8> kNames = {
    "update_stage",   "update_approve",      "update_postpone",      "update_version",
    "update_unapprove", "update_install_now", "update_open_details", "update_close_details"};
}

bool handle_update_command(const tk::CommandInvocation& invocation) {
  for (auto name : kNames) {
    if (invocation.request.command == name) {
      // Nothing is staged until the update manager exists.
      invocation.responder.resolve(nullptr);
      return true;
    }
  }
  return false;
}

}  // namespace lumivane::updater
