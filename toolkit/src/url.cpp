#include "toolkit/url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tk {

namespace {

constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_special(std::string_view scheme) {
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One IPv4 part in decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_part(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
    if (p.empty()) return 0;
  } else if (p.size() > 1 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v, base);
  if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  return v;
}

// The dotted form of a host written as an IPv4 number, or nothing when it is a domain.
std::optional<std::string> ipv4_dotted(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto v = ipv4_part(p);
    if (!v) return std::nullopt;
    nums.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

}  // namespace

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port_for_scheme(scheme_);
}

Result<Url> Url::parse(std::string_view text) {
  // GLib would read only up to the NUL and judge a different URL.
  if (text.find('\0') != std::string_view::npos) return make_error("URL holds a NUL byte");
  std::string input(text);
  // Leading and trailing C0 controls and spaces are not part of a URL.
  auto not_space = [](unsigned char c) { return c > 0x20; };
  input.erase(input.begin(), std::find_if(input.begin(), input.end(), not_space));
  input.erase(std::find_if(input.rbegin(), input.rend(), not_space).base(), input.end());
  if (input.empty()) return make_error("empty URL");
  // The parser reads a C string: an embedded NUL would cut the URL short.
  if (input.find('\0') != std::string::npos) return make_error("NUL byte in URL");

  GError* err = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(
      g_uri_parse(input.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), &err));
  if (!uri) {
    std::string msg = err ? err->message : "invalid URL";
    if (err) g_error_free(err);
    return make_error(msg);
  }

  Url u;
  u.scheme_ = lower(g_uri_get_scheme(uri.get()));
  const bool special = is_special(u.scheme_);
  if (const char* user = g_uri_get_user(uri.get())) u.user_ = user;
  if (const char* host = g_uri_get_host(uri.get())) {
    std::string h = host;
    if (h.find(':') != std::string::npos) {
      h = "[" + lower(h) + "]";
    } else if (special) {
      h = lower(h);
      if (auto dotted = ipv4_dotted(h)) h = *dotted;
    }
    if (!(h.empty() && !special)) u.host_ = h;
  }
  if (special && u.scheme_ != "file" && (!u.host_ || u.host_->empty())) return make_error("URL without host");
  int port = g_uri_get_port(uri.get());
  if (port >= 0) {
    if (port > 65535) return make_error("port out of range");
    if (!(special && default_port_for_scheme(u.scheme_) == port)) u.port_ = static_cast<std::uint16_t>(port);
  }
  u.path_ = g_uri_get_path(uri.get());
  if (special && u.path_.empty()) u.path_ = "/";
  if (const char* q = g_uri_get_query(uri.get())) u.query_ = q;
  if (const char* f = g_uri_get_fragment(uri.get())) u.fragment_ = f;

  std::string out = u.scheme_ + ":";
  if (u.host_) {
    out += "//";
    const char* password = g_uri_get_password(uri.get());
    if (!u.user_.empty() || password) {
      out += u.user_;
      if (password) out += std::string(":") + password;
      out += "@";
    }
    out += *u.host_;
    if (u.port_) out += ":" + std::to_string(*u.port_);
  } else if (special) {
    out += "//";
  }
  out += u.path_;
  if (u.query_) out += "?" + *u.query_;
  if (u.fragment_) out += "#" + *u.fragment_;
  u.text_ = std::move(out);
  return u;
}

std::string decode_form_value(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Invalid sequences become U+FFFD, one per offending byte.
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* stop = p + bytes.size();
  while (p < stop) {
    const gchar* end = nullptr;
    g_utf8_validate(p, stop - p, &end);
    out.append(p, end);
    p = end;
    if (p < stop) {
      if (*p == '\0') {
        out += '\0';
      } else {
        out += "\xEF\xBF\xBD";
      }
      ++p;
    }
  }
  return out;
}

}  // namespace tk
