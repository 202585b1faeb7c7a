#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "lumivane/deployment.hpp"
#include "toolkit/url.hpp"

namespace lumivane::navigation {

enum class UrlClass : std::uint8_t {
  InApp = 0,     // own page: stays in the content web view
  External = 1,  // opened in the system browser
  Embedded = 2,  // allowed outside site: loads in the content web view
  Blocked = 3,   // refused and logged
};

// The product's own registrable domain.
inline constexpr std::array<std::string_view, 1> IN_APP_HOSTS = {deployment::MAKER_DOMAIN};
// Payments, the identity provider's account host, video messaging.
inline constexpr std::array<std::string_view, 3> EMBEDDED_HOSTS = deployment::EMBEDDED_HOSTS;

// Pure; any thread.
UrlClass classify_url(const tk::Url& url, bool allow_loopback);
// The same decision on a scheme and host taken exactly as given (the parser
// lowers a special scheme's host; a host kept in capitals matches the domain
// lists but not the loopback texts).
UrlClass classify_host(std::string_view scheme, const std::optional<std::string>& host, bool allow_loopback);
// The host, without trailing dots and with ASCII letters lowered, equals an
// entry or ends with "." + entry.
bool host_matches(std::string_view host, std::span<const std::string_view> domains);
bool is_in_app_host(std::string_view host);
// Exactly "localhost", "127.0.0.1", "::1" or "[::1]".
bool is_loopback_host(std::string_view host);

}  // namespace lumivane::navigation
