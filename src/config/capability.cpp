/*
 * Describes the "default" capability and resolves it, with the toolkit's permission manifests and
 * the two local schemes, into the access rules; a failure at either step stops the program.
 */
#include "config/capability.hpp"

#include <string>

#include "chrome/local_scheme.hpp"
#include "lumivane/deployment.hpp"
#include "toolkit/app.hpp"
#include "toolkit/url.hpp"

namespace lumivane::config {

tk::Capability default_capability() {
  tk::Capability cap;
  cap.identifier = "default";
  // The main window only: its title bar "chrome" and its content "main".
  cap.windows = {"main"};
  cap.local = true;
  auto app_origin = tk::Url::parse(deployment::APP_ORIGIN);
  if (!app_origin || !app_origin->host()) tk::fatal("APP_ORIGIN invalide");
  // Remote pages get the capability only over https: the exact host of APP_ORIGIN, and any
  // subdomain of MAKER_DOMAIN.
  cap.remote_urls = {"https://" + *app_origin->host() + "/*", "https://*." + std::string(deployment::MAKER_DOMAIN) + "/*"};
  cap.permissions = {"core:default", "opener:default", "shell:default"};
  return cap;
}

tk::AccessRules build_access_rules() {
  auto rules = tk::resolve_capabilities({default_capability()}, tk::platform_permission_manifests(),
                                        {std::string(tk::SHELL_SCHEME), std::string(chrome::SCHEME)});
  if (!rules) tk::fatal("capability invalid: " + rules.error().message);
  return std::move(*rules);
}

}  // namespace lumivane::config
