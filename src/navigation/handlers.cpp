#include "navigation/handlers.hpp"

#include <algorithm>

#include "auth/sign_in.hpp"
#include "navigation/url_class.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/url.hpp"

namespace lumivane::navigation {

namespace {

// A text the URL parser refuses leads nowhere we know: it is refused like
// any other unknown place.
UrlClass classify_text(const std::optional<tk::Url>& url, bool allow_loopback) {
  return url ? classify_url(*url, allow_loopback) : UrlClass::Blocked;
}

// The engine hands over every URL it parsed in its own form: ASCII, no
// control characters, a lower-case scheme, and spaces only in the opaque path
// of a non-special URL ("tel:+33 1 23"), which it keeps as written. A text
// that is not in that form is one it could not parse, passed on as the page
// wrote it, and it leads nowhere.
bool written_by_the_engine(std::string_view text, const tk::Url& url) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
  if (!plain || !text.starts_with(url.scheme() + ":")) return false;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return true;
  const std::string_view rest = text.substr(url.scheme().size() + 1);
  return !tk::is_special_scheme(url.scheme()) && !rest.starts_with('/') && space < text.find_first_of("?#") &&
         !text.ends_with(' ');
}

std::optional<tk::Url> parse(const std::string& text) {
  auto url = tk::Url::parse(text);
  if (!url || !written_by_the_engine(text, *url)) return std::nullopt;
  return std::move(*url);
}

// Hands the URL to the desktop's default handler; raises went_out on success.
tk::Status open_outside(const NavigationContext& ctx, const std::string& url) {
  auto* opener = ctx.opener_app.plugin<tk::SystemOpener>();
  if (opener == nullptr) return tk::make_error("aucun service d’ouverture");
  auto status = opener->open_url(url);
  if (status) ctx.went_out->store(true);
  return status;
}

}  // namespace

bool handle_navigation(const NavigationContext& ctx, const std::string& text) {
  const auto url = parse(text);
  if (url && auth::is_federated_sign_in(*url)) {
    auth::start_native_sign_in(ctx.sign_in_app);
    return false;
  }
  switch (classify_text(url, ctx.allow_loopback)) {
    case UrlClass::InApp:
    case UrlClass::Embedded:
      return true;
    case UrlClass::External:
      if (auto opened = open_outside(ctx, text); !opened) {
        tk::log::warn(LOG_TARGET, "ouverture externe refusée: {} — {}", tk::log::untrusted(text),
                      tk::log::untrusted(opened.error().message));
      }
      return false;
    case UrlClass::Blocked:
      break;
  }
  tk::log::warn(LOG_TARGET, "navigation bloquée: {}", tk::log::untrusted(text));
  return false;
}

bool handle_new_window(const NavigationContext& ctx, const tk::NewWindowRequest& request) {
  const std::string& text = request.url;
  const auto url = parse(text);
  // A sign-in pop-up starts the native sign-in, gesture or not: the page
  // waits for its answer. One that nobody pressed for leaves a sign-in under
  // way alone, and the opener's gate holds back one that comes too often.
  if (url && auth::is_federated_sign_in(*url)) {
    auth::start_native_sign_in(ctx.sign_in_app);
    return false;
  }
  // Without the user's gesture a frame or a timer could hand URLs to the
  // desktop's handlers with nobody at the window.
  if (!request.user_gesture || classify_text(url, ctx.allow_loopback) == UrlClass::Blocked) {
    tk::log::warn(LOG_TARGET, "nouvelle fenêtre bloquée: {}", tk::log::untrusted(text));
    return false;
  }
  // Even an own page asked for in a new window is shown outside: this
  // program never opens a second window.
  if (auto opened = open_outside(ctx, text); !opened) {
    tk::log::warn(LOG_TARGET, "nouvelle fenêtre non ouverte: {} — {}", tk::log::untrusted(text),
                  tk::log::untrusted(opened.error().message));
  }
  return false;
}

bool handle_load_failed(const NavigationContext& ctx, const std::string& url) {
  // Web pages are judged at their response; a load that failed before one
  // was never judged, and is judged now: what the navigation policy refuses
  // (sent outside, a sign-in, a blocked place) leaves the page as it was,
  // and what it allows shows the engine's error page.
  return !handle_navigation(ctx, url);
}

bool handle_download(const tk::DownloadEvent&) { return true; }

}  // namespace lumivane::navigation
