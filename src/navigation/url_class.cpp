/*
 * Sorts a URL into in-app, embedded, external or blocked. The scheme is checked first, then the
 * host for http and https. Domain matching trims trailing dots, lowers ASCII letters, and accepts
 * an exact entry or any subdomain of it. Loopback hosts count only for http, only by exact text,
 * and only when allow_loopback is set.
 */
#include "navigation/url_class.hpp"

#include <string>

#include "toolkit/app.hpp"

namespace lumivane::navigation {

bool host_matches(std::string_view host, std::span<const std::string_view> domains) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string prepared(host);
  for (char& c : prepared) {
    // Only ASCII letters are lowered and the entries are compared as given, so an entry containing
    // capitals can never match.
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

UrlClass classify_host(std::string_view scheme, const std::optional<std::string>& host, bool allow_loopback) {
  // Phone, message and mail links always go outside, whatever their host.
  if (scheme == "tel" || scheme == "sms" || scheme == "mailto") return UrlClass::External;
  if (scheme == "data" || scheme == "file") return UrlClass::Blocked;
  // The start page lives under its own scheme only: "*.localhost" names are
  // loopback, where any local program may listen, so no http page is ours.
  if (scheme == tk::SHELL_SCHEME) return UrlClass::InApp;
  if (scheme == "http") {
    if (!host || host->empty()) return UrlClass::Blocked;
    if (allow_loopback && is_loopback_host(*host)) return UrlClass::InApp;
    return UrlClass::External;
  }
  if (scheme == "https") {
    if (!host || host->empty()) return UrlClass::Blocked;
    if (host_matches(*host, IN_APP_HOSTS)) return UrlClass::InApp;
    if (host_matches(*host, EMBEDDED_HOSTS)) return UrlClass::Embedded;
    return UrlClass::External;
  }
  // Every other scheme, for instance "ftp" or "javascript", is refused.
  return UrlClass::Blocked;
}

UrlClass classify_url(const tk::Url& url, bool allow_loopback) {
  return classify_host(url.scheme(), url.host(), allow_loopback);
}

}  // namespace lumivane::navigation
