/*
 * Builds the settings of the deep-link, shell and updater services as JSON objects keyed by
 * service name.
 */
#include "config/app_config.hpp"
#include "lumivane/deployment.hpp"

namespace lumivane::config {

std::map<std::string, nlohmann::json> service_settings() {
  using nlohmann::json;
  std::map<std::string, json> services;
  // Registers the "lumivane" scheme for deep links on desktop.
  services["deep-link"] = json{{"desktop", json{{"schemes", json::array({"lumivane"})}}}};
  // Pages may not open anything through the shell service.
  services["shell"] = json{{"open", false}};
  services["updater"] = json{
      {"endpoints", json::array({std::string(deployment::UPDATE_ENDPOINT)})},
      {"pubkey", std::string(deployment::UPDATER_PUBKEY)},
      {"windows", json{{"installMode", "quiet"}}},
  };
  return services;
}

}  // namespace lumivane::config
