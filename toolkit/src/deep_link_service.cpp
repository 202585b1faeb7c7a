/*
 * Reads the deep-link URL schemes from the application's configuration and, at initialization,
 * reports each start-up argument that parses as a URL with one of those schemes. The schemes are
 * kept lowercased in schemes_, and matching URLs go out in one event as a JSON array.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "single_instance_protocol.hpp"
#include "toolkit/services.hpp"
#include "toolkit/url.hpp"

namespace tk {

namespace {

// Folds only ASCII letters; other bytes, UTF-8 sequences included, pass through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// {"desktop": {"schemes": ["..."]}}; anything else is a configuration error.
Result<std::vector<std::string>> configured_schemes(const ApplicationConfig& config) {
  // A missing key at any level means no schemes; a key of the wrong type, or a scheme that is
  // empty or not a string, fails the whole setting.
  std::vector<std::string> schemes;
  auto it = config.services.find("deep-link");
  if (it == config.services.end()) return schemes;
  const nlohmann::json& settings = it->second;
  if (!settings.is_object()) return make_error("the deep-link settings are not an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end()) return schemes;
  if (!desktop->is_object()) return make_error("the deep-link \"desktop\" settings are not an object");
  auto list = desktop->find("schemes");
  if (list == desktop->end()) return schemes;
  if (!list->is_array()) return make_error("the deep-link schemes are not an array");
  for (const auto& scheme : *list) {
    if (!scheme.is_string() || scheme.get_ref<const std::string&>().empty()) {
      return make_error("a deep-link scheme is not a non-empty string");
    }
    schemes.push_back(ascii_lower(scheme.get<std::string>()));
  }
  return schemes;
}

}  // namespace

DeepLinkService::DeepLinkService(ArgumentSource arguments) : arguments_(std::move(arguments)) {}

Status DeepLinkService::initialize(const ApplicationHandle& app) {
  auto schemes = configured_schemes(app.config());
  // A configuration error returns before any argument is read, leaving schemes_ as it was.
  if (!schemes) return schemes.error();
  schemes_ = std::move(*schemes);
  // An injected argument source, when set, replaces the process's own command line.
  const std::vector<std::string> args = arguments_ ? arguments_() : single_instance::own_command_line();
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& arg : args) {
    auto url = Url::parse(arg);
    if (!url) continue;
    // Matching URLs keep argument order and duplicates; the scheme is compared exactly with the
    // lowercased list.
    if (std::find(schemes_.begin(), schemes_.end(), url->scheme()) != schemes_.end()) urls.push_back(url->str());
  }
  if (!urls.empty()) {
    app.emit_event(std::string(NEW_URL_EVENT), urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

}  // namespace tk
