#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/result.hpp"

namespace tk {

namespace detail {
class UrlParser;
}

// A parsed absolute URL, read and serialised as the web engine does (WHATWG
// URL rules): lower-case scheme; for special schemes (http, https, ws, wss,
// ftp, file) the domain in ASCII lower case, IPv4 dotted, IPv6 compressed in
// brackets, default port dropped, dot segments resolved, empty path as "/";
// other schemes keep their host as written. Characters outside each part's
// set are percent-encoded, and a "%" not followed by two hex digits stays as
// written. A text holding a NUL byte is refused.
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
  friend class detail::UrlParser;
  std::string text_, scheme_, user_, password_, path_;
  std::optional<std::string> host_, query_, fragment_;
  std::optional<std::uint16_t> port_;
};

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// http, https, ws, wss, ftp and file: the schemes that the URL rules parse
// with a host and a hierarchical path.
bool is_special_scheme(std::string_view scheme);

// One application/x-www-form-urlencoded key or value: '+' is a space, %XX a
// byte, any other "%" literal text; each ill-formed UTF-8 sequence (maximal
// subpart) becomes one U+FFFD.
std::string decode_form_value(std::string_view text);

}  // namespace tk
