#pragma once

// Internal: the page bridge's message format, as the core reads it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/result.hpp"

namespace tk {

// The largest message the core reads; a page cannot make it parse more.
inline constexpr std::size_t kMaxBridgeMessage = 8 * 1024 * 1024;

// One call: {"cmd": <name>, "args": <object, optional>}.
struct BridgeCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Refuses what is not JSON, has no text name, or arguments that are no object.
Result<BridgeCall> parse_bridge_message(std::string_view body);

// "plugin:<plugin>|<command>" split in two; nothing for any other name.
struct PluginCommand {
  std::string plugin;
  std::string command;
};
inline constexpr std::string_view kPluginPrefix = "plugin:";
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// JSON text of an answer; invalid UTF-8 in strings is replaced, never thrown.
std::string answer_text(const nlohmann::json& value);

}  // namespace tk
