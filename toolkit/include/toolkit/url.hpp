#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/result.hpp"

namespace tk {

// A parsed absolute URL. Special schemes (http, https, ws, wss, ftp, file) are
// normalised the WHATWG way: lower-case scheme and domain, IPv4 dotted, IPv6
// in brackets, default port dropped, empty path as "/". Other schemes keep
// their host as written (scheme still lower-cased).
class Url {
 public:
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host text, or nothing when the URL has none (mailto:, data:, ...).
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  const std::string& user() const { return user_; }
  // The serialised, normalised URL.
  const std::string& str() const { return text_; }

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  std::string text_, scheme_, user_, path_;
  std::optional<std::string> host_, query_, fragment_;
  std::optional<std::uint16_t> port_;
};

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// One application/x-www-form-urlencoded key or value: '+' is a space, %XX a
// byte; invalid UTF-8 becomes U+FFFD.
std::string decode_form_value(std::string_view text);

}  // namespace tk
