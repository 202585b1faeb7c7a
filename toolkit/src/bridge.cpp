// The page bridge in the core: a page's message is checked, then routed to a
// service's command (behind the access rules) or to the application's
// command handler. Every message gets exactly one answer.

#include <fmt/format.h>

#include "app_core.hpp"
#include "bridge_message.hpp"
#include "json_depth.hpp"

namespace tk {

Result<BridgeCall> parse_bridge_message(std::string_view body) {
  if (body.size() > kMaxBridgeMessage) return make_error("invalid bridge message: too large");
  auto parsed = json_depth::parse_within(body, kMaxBridgeDepth);
  if (parsed.too_deep) {
    return make_error(fmt::format("invalid bridge message: nested deeper than {} levels", kMaxBridgeDepth));
  }
  if (parsed.value.is_discarded()) return make_error("invalid bridge message: not JSON");
  nlohmann::json message = std::move(parsed.value);
  if (!message.is_object()) return make_error("invalid bridge message: not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return make_error("invalid bridge message: no command name");
  BridgeCall call;
  call.command = cmd->get<std::string>();
  if (call.command.empty()) return make_error("invalid bridge message: no command name");
  auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return make_error("invalid bridge message: arguments are not an object");
    call.args = std::move(*args);
  }
  return call;
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(name), {}};
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

std::string answer_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppCore::on_bridge_message(WebViewId id, std::string top_frame_url, std::string body, BridgeReply reply) {
  if (!reply) return;
  std::optional<WebViewEntry> entry;
  std::string label;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& [l, e] : web_views) {
      if (e.id == id) {
        label = l;
        entry = e;
        break;
      }
    }
  }
  if (!entry) return reply(false, "the web view is gone");
  auto call = parse_bridge_message(body);
  if (!call) return reply(false, call.error().message);

  InvokeRequest request;
  request.command = std::move(call->command);
  request.args = std::move(call->args);
  request.web_view_label = label;
  request.window_label = entry->window;
  request.origin = std::move(top_frame_url);
  InvokeResponder responder([reply](bool ok, nlohmann::json value) {
    if (ok) {
      reply(true, answer_text(value));
    } else {
      reply(false, value.is_string() ? value.get<std::string>() : answer_text(value));
    }
  });
  ApplicationHandle app = handle();

  if (auto plugin_command = parse_plugin_command(request.command)) {
    const std::string& name = request.command;
    // Services' commands are open to a page only where the capability grants them.
    if (plugin_command->plugin.empty() || plugin_command->command.empty() ||
        !context->access.allows(plugin_command->plugin, plugin_command->command, request.origin,
                                request.window_label)) {
      return responder.reject(fmt::format("Command {} not allowed by ACL", name));
    }
    for (auto& p : plugins) {
      if (p->name() != plugin_command->plugin) continue;
      if (!p->invoke_command(plugin_command->command, app, request, responder)) {
        responder.reject(fmt::format("Command {} not implemented", name));
      }
      return;
    }
    // Only a published manifest's commands are ever granted: this one is
    // published, and no registered service carries it.
    return responder.reject(fmt::format("Command {} not implemented", name));
  }

  // The application's own commands are not subject to the access rules. The
  // request is moved, never copied: its arguments are the page's.
  CommandInvocation invocation{std::move(app), std::move(request), responder};
  if (!command_handler || !command_handler(invocation)) {
    responder.reject(fmt::format("Command {} not found", invocation.request.command));
  }
}

}  // namespace tk
