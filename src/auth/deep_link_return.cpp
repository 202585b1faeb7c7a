/*
 * Reads a sign-in return link and finishes the sign-in. handle_deep_link extracts code and state
 * with read_return_link and takes the pending sign-in out of AuthState under its mutex. It then
 * compares the states in constant time and spawns complete_sign_in on the asynchronous runtime.
 * That task exchanges the code and the stored verifier for a token, then either delivers it to the
 * page or sends the error event.
 */
#include "auth/deep_link_return.hpp"

#include <string_view>

#include "auth/auth_state.hpp"
#include "auth/credential_events.hpp"
#include "auth/pkce.hpp"
#include "auth/sign_in.hpp"
#include "handoff/exchange.hpp"
#include "lib/async_runtime.hpp"
#include "toolkit/log.hpp"

namespace lumivane::auth {

namespace {
constexpr std::size_t kMaxValueBytes = 512;

bool within_limits(const std::optional<std::string>& v) {
  return v && !v->empty() && v->size() <= kMaxValueBytes;
}
}  // namespace

std::optional<ReturnLink> read_return_link(const tk::Url& url) {
  if (url.scheme() != DEEP_LINK_SCHEME || !url.host() || *url.host() != DEEP_LINK_HOST) return std::nullopt;
  std::optional<std::string> code;
  std::optional<std::string> state;
  if (url.query()) {
    std::string_view rest = *url.query();
    // Splits the query on '&' and skips empty pieces such as the middle of "a&&b". A key without
    // '=' gets an empty value, which within_limits rejects. A repeated key keeps its last value,
    // so "code=a&state=b&code=c" yields code "c".
    for (;;) {
      const auto amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      if (!piece.empty()) {
        const auto eq = piece.find('=');
        const std::string key = tk::decode_form_value(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : tk::decode_form_value(piece.substr(eq + 1));
        if (key == "code") code = std::move(value);
        if (key == "state") state = std::move(value);
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // The limits apply to the decoded values, so "%41" counts as one byte.
  if (!within_limits(code) || !within_limits(state)) return std::nullopt;
  return ReturnLink{std::move(*code), std::move(*state)};
}

void handle_deep_link(const tk::ApplicationHandle& app, const tk::Url& url) {
  auto link = read_return_link(url);
  if (!link) {
    tk::log::info(LOG_TARGET, "lien profond sans rapport avec la connexion, ignore");
    return;
  }
  tk::log::info(LOG_TARGET, "retour de connexion recu");
  focus_main_window(app);

  // Without a registered AuthState, pending stays empty and the link is ignored below.
  auto* auth = app.state<AuthState>();
  std::optional<PendingSignIn> pending;
  if (auth != nullptr) {
    std::lock_guard lock(auth->mutex);
    // The stored sign-in is emptied before the state check. A link with a wrong state therefore
    // still cancels the sign-in under way, and its time-out thread later finds nothing to expire.
    pending.swap(auth->pending);  // used up whatever follows
  }
  if (!pending) {
    tk::log::warn(LOG_TARGET, "retour de connexion sans parcours en cours, ignore");
    return;
  }
  if (!secrets_equal(link->state, pending->state)) {
    tk::log::warn(LOG_TARGET, "state inattendu sur le lien de retour, ignore");
    return;
  }
  tk::log::info(LOG_TARGET, "state verifie, echange du code en cours");
  // The code and verifier are moved into the task, which owns them after the link and the pending
  // entry are gone.
  lib::spawn_async_task([app, code = std::move(link->code), verifier = std::move(pending->verifier)]() {
    return complete_sign_in(app, code, verifier);
  });
}

asio::awaitable<void> complete_sign_in(tk::ApplicationHandle app, std::string code, std::string verifier) {
  SignInSettings settings = sign_in_settings(app);
  auto token = co_await handoff::exchange_code(std::move(settings.exchange_url), std::move(code), std::move(verifier),
                                               settings.exchange_timeout);
  // A failed exchange is logged, and the page gets only the generic resume-failed message.
  if (!token) {
    tk::log::warn(LOG_TARGET, "echange du code: {}", token.error().message);
    emit_credential_error(app, std::string(RESUME_FAILED));
    co_return;
  }
  tk::log::info(LOG_TARGET, "jeton recu, remise a la page");
  // deliver_credential checks again that the main view still shows an in-app page.
  deliver_credential(app, *token);
}

}  // namespace lumivane::auth
