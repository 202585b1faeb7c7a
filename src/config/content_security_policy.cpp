/*
 * Assembles the content security policy from a fixed table of directives whose sources are built
 * from the deployment's domains.
 */
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "lumivane/deployment.hpp"

namespace lumivane::config {
namespace {

namespace d = lumivane::deployment;

std::string any_subdomain(std::string_view scheme, std::string_view domain) {
  return std::string(scheme) + "://*." + std::string(domain);
}
std::string host(std::string_view scheme, std::string_view h) { return std::string(scheme) + "://" + std::string(h); }

// One directive: its name and its sources, in the order they are written out.
struct Directive {
  std::string_view name;
  std::vector<std::string> sources;
};

}  // namespace

std::string content_security_policy() {
  // "connect-src" has no 'self': the start page fetches nothing from its own origin.
  const std::vector<Directive> directives = {
      {"default-src", {"'self'", any_subdomain("https", d::MAKER_DOMAIN)}},
      {"script-src",
       {"'self'", "'unsafe-inline'", "'unsafe-eval'", any_subdomain("https", d::MAKER_DOMAIN),
        any_subdomain("https", d::WEB_ANALYTICS_SCRIPT_DOMAIN)}},
      {"style-src",
       {"'self'", "'unsafe-inline'", any_subdomain("https", d::MAKER_DOMAIN), host("https", d::FONT_STYLESHEET_HOST)}},
      {"connect-src",
       {any_subdomain("https", d::MAKER_DOMAIN), any_subdomain("wss", d::MAKER_DOMAIN),
        any_subdomain("https", d::SERVERLESS_WORKER_HOST), any_subdomain("https", d::ERROR_MONITORING_DOMAIN),
        any_subdomain("https", d::PRODUCT_ANALYTICS_DOMAIN), any_subdomain("https", d::WEB_ANALYTICS_INSIGHTS_DOMAIN),
        any_subdomain("https", d::IDP_MAIN_DOMAIN), any_subdomain("https", d::IDP_API_DOMAIN),
        any_subdomain("https", d::REALTIME_DB_DOMAIN), any_subdomain("wss", d::REALTIME_DB_DOMAIN),
        any_subdomain("https", d::PAYMENT_DOMAIN), any_subdomain("https", d::VIDEO_DOMAIN)}},
      {"img-src", {"'self'", "https:", "data:", "blob:"}},
      {"font-src", {"'self'", host("https", d::FONT_FILE_HOST), any_subdomain("https", d::MAKER_DOMAIN), "data:"}},
      {"media-src", {"'self'", "https:", "blob:"}},
      {"frame-src",
       {any_subdomain("https", d::PAYMENT_DOMAIN), host("https", d::IDP_ACCOUNT_HOST),
        any_subdomain("https", d::MAKER_DOMAIN), any_subdomain("https", d::VIDEO_DOMAIN)}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
  std::string policy;
  // The vector's order is the policy's order; "; " goes before every directive but the first, and
  // each source gets one leading blank. Example: object-src then base-uri give "object-src 'none';
  // base-uri 'self'". A directive with no sources would stand as its name alone.
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += " " + source;
  }
  return policy;
}

}  // namespace lumivane::config
