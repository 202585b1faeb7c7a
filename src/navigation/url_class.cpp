#include "navigation/url_class.hpp"

#include <string>

#include "toolkit/app.hpp"

namespace lumivane::navigation {

bool host_matches(std::string_view host, std::span<const std::string_view> domains) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string prepared(host);
  for (char& c : prepared) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view entry : domains) {
    if (prepared == entry) return true;
    // The dot keeps look-alikes out: "evillumivane.example" is not ours.
    if (prepared.size() > entry.size() && prepared.ends_with(entry) &&
        prepared[prepared.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_in_app_host(std::string_view host) { return host_matches(host, IN_APP_HOSTS); }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

UrlClass classify_url(const tk::Url& url, bool allow_loopback) {
  const std::string& scheme = url.scheme();
  if (scheme == "tel" || scheme == "sms" || scheme == "mailto") return UrlClass::External;
  if (scheme == "data" || scheme == "file") return UrlClass::Blocked;
  if (scheme == tk::SHELL_SCHEME) return UrlClass::InApp;
  if (scheme == "http") {
    if (!url.host() || url.host()->empty()) return UrlClass::Blocked;
    const std::string& host = *url.host();
    if (host == tk::SHELL_HOST) return UrlClass::InApp;
    if (allow_loopback && is_loopback_host(host)) return UrlClass::InApp;
    return UrlClass::External;
  }
  if (scheme == "https") {
    if (!url.host() || url.host()->empty()) return UrlClass::Blocked;
    const std::string& host = *url.host();
    if (host_matches(host, IN_APP_HOSTS)) return UrlClass::InApp;
    if (host_matches(host, EMBEDDED_HOSTS)) return UrlClass::Embedded;
    return UrlClass::External;
  }
  return UrlClass::Blocked;
}

}  // namespace lumivane::navigation
