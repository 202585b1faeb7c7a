/*
 * Turns second-launch arguments and deep-link event payloads into own-scheme URLs and hands each
 * one to the sign-in. UrlArrayReader reads an event payload token by token and rejects it whole at
 * the first token that is not a URL string directly inside the single outer array. Argument lists
 * are instead filtered item by item.
 */
#include "lib/deep_link.hpp"

#include <nlohmann/json.hpp>

#include "auth/credential_events.hpp"
#include "auth/deep_link_return.hpp"

namespace lumivane::lib {

namespace {

// Accepts exactly a JSON array of strings, each an absolute URL, and stops at
// the first thing that is not.
class UrlArrayReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<tk::Url> urls;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool string(string_t& s) override {
    // Depth 0 is a bare string as the whole payload; deeper strings cannot occur, since
    // start_array refuses inner arrays.
    if (depth_ != 1) return false;
    auto url = tk::Url::parse(s);
    // One string that is not a URL voids the whole payload, not just that entry.
    if (!url) return false;
    urls.push_back(std::move(*url));
    return true;
  }
  // Only the outer array may open: [["x"]] fails at the inner bracket.
  bool start_array(std::size_t) override { return depth_++ == 0; }
  bool end_array() override { return --depth_ == 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

}  // namespace

bool is_own_scheme_url(const tk::Url& url) { return url.scheme() == OWN_SCHEME; }

std::vector<tk::Url> own_scheme_urls(const std::vector<std::string>& args) {
  std::vector<tk::Url> urls;
  for (const auto& arg : args) {
    auto url = tk::Url::parse(arg);
    // Arguments that do not parse, or that have another scheme, are skipped, so one bad argument
    // never hides the rest.
    if (url && is_own_scheme_url(*url)) urls.push_back(std::move(*url));
  }
  return urls;
}

std::optional<std::vector<tk::Url>> read_deep_link_payload(const std::string& payload) {
  UrlArrayReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(payload, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // "[]" parses and gives an empty list; only a rejected payload gives nullopt, and then no link
  // is handled.
  if (!ok) return std::nullopt;
  return std::move(reader.urls);
}

void on_second_instance(const tk::ApplicationHandle& app, std::vector<std::string> args, std::string) {
  auth::focus_main_window(app);
  // Every argument is looked at before any link is acted on.
  for (const auto& url : own_scheme_urls(args)) auth::handle_deep_link(app, url);
}

void on_deep_link_event(const tk::ApplicationHandle& app, const std::string& payload) {
  auto urls = read_deep_link_payload(payload);
  if (!urls) return;
  for (const auto& url : *urls) auth::handle_deep_link(app, url);
}

void listen_for_deep_links(const tk::ApplicationHandle& app) {
  app.listen_any_event("deep-link://new-url", [app](const std::string& payload) { on_deep_link_event(app, payload); });
}

}  // namespace lumivane::lib
