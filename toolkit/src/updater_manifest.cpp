// The update manifest: {"version", "notes"?, "published"?, "packages": {target: {"url", "signature"}}}.

#include <regex>

#include "toolkit/log.hpp"
#include "updater_session.hpp"

namespace tk {

namespace {

Result<std::string> string_member(const nlohmann::json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return make_error(std::string("the manifest has no \"") + name + "\"");
    return std::string();
  }
  if (!it->is_string()) return make_error(std::string("the manifest's \"") + name + "\" is not text");
  return it->get<std::string>();
}

bool is_rfc3339(const std::string& text) {
  static const std::regex form(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(text, form);
}

}  // namespace

std::string quote_untrusted(std::string_view text) { return log::untrusted(text); }

Result<ManifestEntry> parse_manifest(const std::string& body, const std::string& target) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return make_error("the manifest is not JSON");
  if (!doc.is_object()) return make_error("the manifest is not a JSON object");

  auto version_text = string_member(doc, "version", true);
  if (!version_text) return version_text.error();
  std::string_view v = *version_text;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto version = Version::parse(v);
  if (!version) return make_error("the manifest's version \"" + quote_untrusted(*version_text) + "\" is no semantic version");

  ManifestEntry entry;
  entry.release.version = *version;
  auto notes = string_member(doc, "notes", false);
  if (!notes) return notes.error();
  entry.release.notes = *notes;
  auto published = string_member(doc, "published", false);
  if (!published) return published.error();
  if (!published->empty()) {
    if (!is_rfc3339(*published)) return make_error("the manifest's \"published\" is no RFC 3339 date");
    entry.release.published = *published;
  }

  auto packages = doc.find("packages");
  if (packages == doc.end() || !packages->is_object()) return make_error("the manifest has no \"packages\" object");
  auto package = packages->find(target);
  if (package == packages->end()) return entry;
  if (!package->is_object()) return make_error("the manifest's package for " + quote_untrusted(target) + " is not an object");
  auto url = string_member(*package, "url", true);
  if (!url) return url.error();
  auto signature = string_member(*package, "signature", true);
  if (!signature) return signature.error();
  entry.url = *url;
  entry.signature = *signature;
  return entry;
}

}  // namespace tk
