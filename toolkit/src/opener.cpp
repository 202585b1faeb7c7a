#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "service_support.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/url.hpp"
#include "url_parts.hpp"

namespace tk {

namespace {

constexpr std::string_view kTarget = "toolkit::opener";
constexpr std::array<std::string_view, 5> kDesktopSchemes = {"http", "https", "mailto", "tel", "sms"};

std::string ascii_lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = url_parts::ascii_lower(c);
  return out;
}

// Decoded as often as a receiver might decode it, and no more: each pass
// costs the field's length, and a page chooses the field.
std::string percent_decoded(std::string_view s) {
  constexpr int kPasses = 3;
  std::string out(s);
  for (int i = 0; i < kPasses; ++i) {
    std::string next = url_parts::percent_decode(out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

// The fields a mail needs. Mail programs read others too, an attachment
// among them, which some take for a local file to attach: those never leave
// the program, however they are spelled.
constexpr std::array<std::string_view, 6> kMailFields = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

// A field's name as mail programs read it: decoded, case folded, and past
// the "amp;" that some skip after each "&".
std::string mail_field_name(std::string_view field) {
  std::string name = ascii_lower_trimmed(percent_decoded(field.substr(0, field.find('='))));
  if (name.starts_with("amp;")) name.erase(0, 4);
  return name;
}

bool is_mail_field(std::string_view field) {
  const std::string name = mail_field_name(field);
  return std::find(kMailFields.begin(), kMailFields.end(), name) != kMailFields.end();
}

// The address as parsed; a mail address keeps only the fields a mail needs,
// and no fragment: mail programs read everything after the first "?" as
// fields, the fragment's text included.
std::string mail_fields_only(const Url& url) {
  const std::string& text = url.str();
  if (url.scheme() != "mailto") return text;
  // A path holds neither a "?" nor a "#": the first of them ends it.
  std::string out = text.substr(0, text.find_first_of("?#"));
  if (!url.query()) return out;
  std::string_view fields = *url.query();
  char separator = '?';
  while (true) {
    const std::size_t end = fields.find('&');
    const std::string_view field = fields.substr(0, end);
    if (is_mail_field(field)) {
      out += separator;
      out += field;
      separator = '&';
    }
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  return out;
}

// Only web, mail, telephone and SMS addresses reach the desktop's handlers,
// whoever asks; they get the address as parsed, the one that was judged.
Result<std::string> desktop_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return make_error("Not allowed to open url " + text + ": " + url.error().message);
  if (std::find(kDesktopSchemes.begin(), kDesktopSchemes.end(), url->scheme()) == kDesktopSchemes.end()) {
    return make_error("Not allowed to open url " + text + ": only http, https, mailto, tel and sms URLs are opened");
  }
  return mail_fields_only(*url);
}

// Hands an address that desktop_url returned to the desktop's default handler.
Status launch_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

}  // namespace

namespace service_scripts {
extern const std::string_view OPENER_CLICK;
}

SystemOpener::SystemOpener(Launcher launcher, HandOffGate::Clock clock, std::string input_window)
    : launcher_(std::move(launcher)), gate_(std::move(clock)), input_window_(std::move(input_window)) {}

void SystemOpener::on_user_input(const AppWindow& window) {
  if (window.label() == input_window_) gate_.pressed();
}

bool SystemOpener::would_hand_off() const { return gate_.would_pass(); }

bool SystemOpener::pressed_since_hand_off() const { return gate_.pressed_since_hand_off(); }

Status SystemOpener::hand_off(const std::string& checked) {
  if (!gate_.pass()) return make_error(std::string(kGateRefusal));
  return launcher_ ? launcher_(checked) : launch_with_desktop(checked);
}

Status SystemOpener::open_url(const std::string& url) {
  auto checked = desktop_url(url);
  if (!checked) return checked.error();
  return hand_off(*checked);
}

std::vector<std::string> SystemOpener::page_scripts() const { return {std::string(service_scripts::OPENER_CLICK)}; }

bool SystemOpener::invoke_command(const std::string& command, const ApplicationHandle& app,
                                  const InvokeRequest& request, const InvokeResponder& responder) {
  if (command != "open_url") return false;
  auto url = service_support::required_string_arg(request, "url", "open_url", responder);
  if (!url) return true;
  // Only what the opener's scope admits leaves the program.
  const PermissionScope* scope = app.context().access.global_scope("opener");
  if (scope == nullptr || !scope_admits(*scope, "url", *url)) {
    responder.reject("Not allowed to open url " + *url);
    return true;
  }
  auto checked = desktop_url(*url);
  if (!checked) {
    responder.reject(checked.error().message);
    return true;
  }
  if (!gate_.would_pass()) {
    log::warn(kTarget, "open_url refused, {}: {}", kGateRefusal, log::untrusted(*url));
  }
  if (auto opened = hand_off(*checked); !opened) {
    responder.reject("Failed to open url " + *url + ": " + opened.error().message);
    return true;
  }
  responder.resolve(nullptr);
  return true;
}

}  // namespace tk
