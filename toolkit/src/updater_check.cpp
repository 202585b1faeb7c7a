// The update check and the download of the announced package.

#include <algorithm>
#include <utility>

#include "http_get.hpp"
#include "toolkit/app.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "updater_session.hpp"

namespace tk {

namespace {

// package=true picks the download timeout and package size cap, and false picks the manifest ones.
// Plain http is allowed only when the settings allow insecure transport.
http::GetOptions get_options(const UpdaterSession& session, bool package) {
  http::GetOptions o;
  o.allow_http = session.settings.allow_insecure;
  o.ca_file = session.transport.ca_file;
  o.verify_tls = session.transport.verify_tls;
  o.connect_timeout = session.transport.connect_timeout;
  o.stall_timeout = session.transport.stall_timeout;
  o.total_timeout = package ? session.transport.download_timeout : session.transport.manifest_timeout;
  o.max_bytes = package ? session.transport.max_package_bytes : session.transport.max_manifest_bytes;
  o.user_agent = session.product + "-updater";
  return o;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Accepts https always and http only with allow_insecure. Any other scheme, such as ftp, fails
// with a message that names the URL through log::untrusted.
Status check_url_scheme(const Url& url, bool allow_insecure, const std::string& what) {
  if (url.scheme() == "https") return {};
  if (url.scheme() == "http" && allow_insecure) return {};
  return make_error(what + " " + log::untrusted(url.str()) + " does not use https");
}

}  // namespace

// A null entry yields default settings. Each key that is present must have the expected JSON type,
// or the whole parse fails. A "windows" value that is not an object is ignored rather than
// rejected, and unknown keys are ignored.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& entry) {
  UpdaterSettings s;
  if (entry.is_null()) return s;
  if (!entry.is_object()) return make_error("the updater settings are not an object");
  if (auto it = entry.find("endpoints"); it != entry.end()) {
    if (!it->is_array()) return make_error("the updater's \"endpoints\" is not an array");
    for (const auto& e : *it) {
      if (!e.is_string()) return make_error("an updater endpoint is not text");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = entry.find("pubkey"); it != entry.end()) {
    if (!it->is_string()) return make_error("the updater's \"pubkey\" is not text");
    s.pubkey = it->get<std::string>();
  }
  if (auto it = entry.find("windows"); it != entry.end() && it->is_object()) {
    if (auto m = it->find("installMode"); m != it->end()) {
      if (!m->is_string()) return make_error("the updater's \"installMode\" is not text");
      s.install_mode = m->get<std::string>();
    }
  }
  if (auto it = entry.find("dangerousInsecureTransportProtocol"); it != entry.end()) {
    if (!it->is_boolean()) return make_error("the updater's \"dangerousInsecureTransportProtocol\" is not a boolean");
    s.allow_insecure = it->get<bool>();
  }
  return s;
}

// Fails on an empty list, or on the first endpoint that does not parse or fails the scheme check.
// Otherwise it returns the parsed URLs in input order.
Result<std::vector<Url>> validate_update_endpoints(const std::vector<std::string>& endpoints, bool allow_insecure) {
  if (endpoints.empty()) return make_error("no update endpoint is configured");
  std::vector<Url> urls;
  for (const auto& text : endpoints) {
    auto url = Url::parse(text);
    if (!url) return make_error("the update endpoint " + text + " is no URL: " + url.error().message);
    if (auto s = check_url_scheme(*url, allow_insecure, "the update endpoint"); !s) return s.error();
    urls.push_back(std::move(*url));
  }
  return urls;
}

UpdateCheckBuilder::UpdateCheckBuilder(std::shared_ptr<const UpdaterSession> session, std::vector<std::string> endpoints,
                                       Version running)
    : session_(std::move(session)), endpoints_(std::move(endpoints)), running_(std::move(running)) {}

UpdateCheckBuilder& UpdateCheckBuilder::set_version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

// Validates the new endpoints through their text form, using the session's insecure setting. The
// stored list is replaced and the builder moved out only when every endpoint passes.
Result<UpdateCheckBuilder> UpdateCheckBuilder::set_update_endpoints(std::vector<Url> endpoints) && {
  std::vector<std::string> texts;
  for (const auto& u : endpoints) texts.push_back(u.str());
  auto valid = validate_update_endpoints(texts, session_->settings.allow_insecure);
  if (!valid) return valid.error();
  endpoints_ = std::move(texts);
  return std::move(*this);
}

// Endpoints are validated again here, so endpoints taken straight from configuration are first
// checked at build time. An empty public key fails. Without a custom comparator, an update is
// offered only when the announced version is strictly greater than the running one.
Result<UpdateChecker> UpdateCheckBuilder::build() const {
  auto urls = validate_update_endpoints(endpoints_, session_->settings.allow_insecure);
  if (!urls) return urls.error();
  if (session_->settings.pubkey.empty()) return make_error("no updater public key is configured");
  UpdateChecker checker;
  checker.session_ = session_;
  checker.endpoints_ = std::move(*urls);
  checker.running_ = running_;
  checker.comparator_ = comparator_ ? comparator_ : [](const Version& running, const Release& announced) {
    return announced.version > running;
  };
  return checker;
}

// Tries endpoints in order. Each failure (transport error, non-2xx status, unparsable manifest) is
// appended with "; " and the next endpoint is tried. The first endpoint whose manifest parses ends
// the loop, whatever it says.
Result<std::optional<UpdateRecord>> UpdateChecker::check() const {
  std::string errors;
  for (const auto& endpoint : endpoints_) {
    auto response = http::get(endpoint.str(), get_options(*session_, false));
    if (!response) {
      errors += (errors.empty() ? "" : "; ") + response.error().message;
      continue;
    }
    if (!is_success(response->status)) {
      errors += (errors.empty() ? "" : "; ") + endpoint.str() + ": status " + std::to_string(response->status);
      continue;
    }
    const auto& body = response->body;
    auto entry = parse_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                session_->target);
    if (!entry) {
      errors += (errors.empty() ? "" : "; ") + endpoint.str() + ": " + entry.error().message;
      continue;
    }
    // This endpoint decides.
    if (!entry->url || !comparator_(running_, entry->release)) return std::optional<UpdateRecord>();
    // A manifest without a package URL, or one the comparator rejects, yields an empty optional. A
    // package URL that fails to parse or fails the scheme check fails the whole check, and no
    // other endpoint is tried.
    auto url = Url::parse(*entry->url);
    if (!url) return make_error("the package URL " + log::untrusted(*entry->url) + " is no URL");
    if (auto s = check_url_scheme(*url, session_->settings.allow_insecure, "the package URL"); !s) return s.error();
    UpdateRecord record;
    record.version = entry->release.version.to_string();
    record.running = running_;
    record.notes = entry->release.notes;
    record.published = entry->release.published;
    record.target = session_->target;
    record.download_url = url->str();
    record.signature = *entry->signature;
    // The record carries the session, so download_update can reach the public key and transport
    // settings.
    record.session = session_;
    return std::optional<UpdateRecord>(std::move(record));
  }
  // Reached only when every endpoint failed; the collected messages become the error.
  return make_error(errors.empty() ? "no update endpoint answered" : errors);
}

// Checks the signer against the public key before fetching anything. It then downloads with the
// package timeout and size cap, requires a 2xx status, and verifies the body against the
// signature. The bytes are returned only when all of these pass.
Result<std::vector<std::uint8_t>> download_update(const UpdateRecord& record) {
  if (!record.session) return make_error("the update record has no updater session");
  const auto& pubkey = record.session->settings.pubkey;
  // A signature that cannot be ours is known before a byte is fetched.
  if (auto s = minisign::check_signer(record.signature, pubkey); !s) {
    return make_error("package refused: " + s.error().message);
  }
  auto response = http::get(record.download_url, get_options(*record.session, true));
  if (!response) return response.error();
  if (!is_success(response->status)) {
    return make_error(log::untrusted(record.download_url) + ": status " + std::to_string(response->status));
  }
  if (auto s = minisign::verify(response->body, record.signature, pubkey); !s) {
    return make_error("package refused: " + s.error().message);
  }
  return std::move(response->body);
}

std::string format_updater_error(const Error& error) { return error.message; }

// Chosen at compile time: aarch64 builds report linux-aarch64, and every other architecture
// reports linux-x86_64.
std::string_view updater_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// --- the service ------------------------------------------------------------

UpdaterService::UpdaterService(UpdaterOptions options) : options_(std::move(options)) {}

// A missing "updater" service entry reads as null, so default settings apply. The running version
// prefers the config's version over the package's.
Status UpdaterService::initialize(const ApplicationHandle& app) {
  const auto& services = app.config().services;
  auto it = services.find("updater");
  auto settings = parse_updater_settings(it == services.end() ? nlohmann::json() : it->second);
  if (!settings) return settings.error();
  auto session = std::make_shared<UpdaterSession>();
  session->settings = std::move(*settings);
  session->transport = options_.transport;
  session->target = options_.target.value_or(std::string(updater_target()));
  if (options_.processes) session->processes = options_.processes;
  // A name for paths and headers only: nothing but a plain file-name word.
  const auto& name = app.package().package_name;
  // Accepts only printable ASCII with no spaces or slashes. For example, "my-app" is taken, while
  // "my app" or "a/b" leaves product unchanged.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > ' ' && c != '/' && c < 0x7f; })) {
    session->product = name;
  }
  // session_ is assigned only after the settings parse, so a failed first initialize leaves
  // check_builder reporting the service as not initialised.
  session_ = std::move(session);
  const auto& config_version = app.config().version;
  running_ = config_version ? *config_version : app.package().version;
  return {};
}

// The configured endpoints are passed on unchecked; build or set_update_endpoints validates them.
Result<UpdateCheckBuilder> UpdaterService::check_builder() const {
  if (!session_) return make_error("the updater service is not initialised");
  return UpdateCheckBuilder(session_, session_->settings.endpoints, running_);
}

// Fails when no UpdaterService is registered on the application; otherwise delegates to its
// check_builder.
Result<UpdateCheckBuilder> new_update_check_builder(const ApplicationHandle& app) {
  auto* service = app.plugin<UpdaterService>();
  if (!service) return make_error("the updater service is not registered");
  return service->check_builder();
}

}  // namespace tk
