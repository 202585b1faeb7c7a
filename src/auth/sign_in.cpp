/*
 * Starts the browser sign-in and expires it. start_native_sign_in weighs the opener's gate and any
 * sign-in under way, then makes a PKCE pair and a state and stores them as the pending sign-in. It
 * opens the login URL, marks the sign-in under way once the browser is open, and starts a detached
 * thread running sign_in_timeout. The state string ties each time-out thread to its own start, and
 * the return link consumes the same pending entry. is_federated_sign_in is a separate pure rule
 * over URLs.
 */
#include "auth/sign_in.hpp"

#include "auth/auth_state.hpp"
#include "auth/credential_events.hpp"
#include "auth/pkce.hpp"
#include "lumivane/deployment.hpp"
#include "navigation/url_class.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/thread.hpp"

namespace lumivane::auth {

namespace {

constexpr std::string_view kAuthHandlerPrefix = "/__/auth/handler";
constexpr std::string_view kEmulatorHandlerPrefix = "/emulator/auth/handler";
constexpr std::string_view kProvider = "google";

// Only ASCII letters change; every other byte, UTF-8 included, is left as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_federated_sign_in(const tk::Url& url) {
  if (!url.host()) return false;
  // Only the host is lower-cased; the path prefixes below are matched case-sensitively.
  const std::string host = ascii_lower(*url.host());
  const std::string& path = url.path();
  // The handler path counts on a hosting-suffix host or an in-app host. The account host counts at
  // any path. A loopback host counts only under the emulator path.
  if (path.starts_with(kAuthHandlerPrefix) &&
      (host.ends_with(deployment::IDP_HOSTING_SUFFIX) || navigation::is_in_app_host(host))) {
    return true;
  }
  if (host == deployment::IDP_ACCOUNT_HOST) return true;
  if (navigation::is_loopback_host(host)) return path.starts_with(kEmulatorHandlerPrefix);
  return false;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Example: "a b+" becomes "a%20b%2B", and byte 0xE9 becomes "%E9" (high nibble, then low).
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string login_url(std::string_view challenge, std::string_view state) {
  // The challenge and state are base64url, whose characters are all unreserved, so encoding leaves
  // them unchanged.
  std::string url(deployment::APP_ORIGIN);
  url += "/native/login?challenge=";
  url += percent_encode(challenge);
  url += "&state=";
  url += percent_encode(state);
  url += "&provider=";
  url += percent_encode(kProvider);
  return url;
}

SignInSettings sign_in_settings(const tk::ApplicationHandle& app) {
  auto* auth = app.state<AuthState>();
  // A copy is returned, so callers such as complete_sign_in can move its fields out.
  return auth != nullptr ? auth->settings : SignInSettings{};
}

SignInRequest judge_sign_in_request(bool pressed, bool under_way, bool gate_passes) {
  // A press overrides a sign-in under way, but the gate still decides. For example, pressed, under
  // way and gate closed gives HeldByTheGate; not pressed and under way gives
  // WaitsForTheOneUnderWay whatever the gate says.
  if (under_way && !pressed) return SignInRequest::WaitsForTheOneUnderWay;
  return gate_passes ? SignInRequest::Starts : SignInRequest::HeldByTheGate;
}

namespace {

bool sign_in_under_way(AuthState* auth) {
  if (auth == nullptr) return false;
  std::lock_guard lock(auth->mutex);
  // A pending entry whose browser never opened is not under way, so it never blocks a new request.
  return auth->pending && auth->pending->under_way;
}

}  // namespace

void start_native_sign_in(const tk::ApplicationHandle& app) {
  auto* opener = app.plugin<tk::SystemOpener>();
  auto* auth = app.state<AuthState>();
  // Without an opener, the gate passes and the open step below fails with its own error.
  const bool pressed = opener != nullptr && opener->pressed_since_hand_off();
  const bool gate_passes = opener == nullptr || opener->would_hand_off();
  // A request held back stores nothing: the sign-in under way, if any, keeps
  // its state, and the gate keeps the user's next press.
  switch (judge_sign_in_request(pressed, sign_in_under_way(auth), gate_passes)) {
    case SignInRequest::WaitsForTheOneUnderWay:
      // The page waits for the sign-in under way: it hears of that one.
      tk::log::warn(LOG_TARGET, "connexion non demarree: une connexion est deja en cours");
      return;
    case SignInRequest::HeldByTheGate:
      tk::log::warn(LOG_TARGET, "connexion non demarree: une adresse vient d'etre ouverte sans touche ni bouton presse");
      emit_credential_error(app, "Navigateur non ouvert : trop de demandes rapprochées, réessaie dans quelques secondes.");
      return;
    case SignInRequest::Starts:
      break;
  }
  PkcePair pair = generate_pkce_pair();
  std::string state = random_token();
  const std::string url = login_url(pair.challenge, state);

  if (auth != nullptr) {
    std::lock_guard lock(auth->mutex);
    // This replaces any earlier pending sign-in. That sign-in's time-out thread then finds another
    // state and stays silent, and its return link fails the state check.
    auth->pending = PendingSignIn{std::move(pair.verifier), std::move(pair.challenge), state};
  }
  tk::log::info(LOG_TARGET, "connexion demarree, retour attendu sur {}://{}", DEEP_LINK_SCHEME, DEEP_LINK_HOST);

  // On failure, the entry stays stored but not under way, and no time-out thread is started for
  // it. A later start or return link takes it.
  tk::Status opened = opener != nullptr ? opener->open_url(url) : tk::Status(tk::make_error("aucun service d'ouverture"));
  if (!opened) {
    emit_credential_error(app, "Navigateur non ouvert : " + opened.error().message);
    return;
  }
  if (auth != nullptr) {
    std::lock_guard lock(auth->mutex);
    // The state is checked again because another start or a return link may have replaced or taken
    // the entry between the two locks.
    if (auth->pending && secrets_equal(auth->pending->state, state)) auth->pending->under_way = true;
  }
  auto started = tk::spawn_detached({}, [app, state = std::move(state)]() mutable { sign_in_timeout(app, state); });
  if (!started) tk::fatal("failed to spawn thread: " + started.error().message);
}

void sign_in_timeout(tk::ApplicationHandle app, std::string state) {
  const SignInSettings settings = sign_in_settings(app);
  // The sleep runs without the lock, so starts and returns proceed meanwhile.
  settings.sleep(settings.sign_in_timeout);
  auto* auth = app.state<AuthState>();
  if (auth == nullptr) return;
  bool expired = false;
  {
    std::lock_guard lock(auth->mutex);
    // Only this start's own entry is cleared. If it was replaced or consumed, nothing is emitted.
    if (auth->pending && secrets_equal(auth->pending->state, state)) {
      auth->pending.reset();
      expired = true;
    }
  }
  if (!expired) return;
  tk::log::info(LOG_TARGET, "parcours de connexion abandonne (delai depasse)");
  emit_credential_error(app, "Connexion expirée. Relance-la depuis l'application.");
}

}  // namespace lumivane::auth
