#pragma once

// Internal: the page bridge's message format, as the core reads it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/backend.hpp"
#include "toolkit/result.hpp"

namespace tk {

// The core reads no message longer than kMaxBridgeMessage (shared with the
// backends), so a page cannot make it parse more.

// Arrays and objects open at once, the message's own object included. No
// command needs a tenth of it; a value much deeper would make every copy,
// comparison and serialisation of it recurse that deep.
inline constexpr std::size_t kMaxBridgeDepth = 128;

// One call: {"cmd": <name>, "args": <object, optional>}.
struct BridgeCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Refuses what is too large or too deep (before any value is built), is not
// JSON, has no text name, or has arguments that are no object.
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
