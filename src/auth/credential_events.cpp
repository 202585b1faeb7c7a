/*
 * Builds the scripts that dispatch the sign-in's two page events and runs them in the main web
 * view. deliver_credential focuses the main window, reads the view's current URL and sends the
 * token only when that URL classifies as an in-app page. Otherwise it sends the resume-failed
 * error event instead. emit_credential_error evaluates the error script on the same view whenever
 * it exists.
 */
#include "auth/credential_events.hpp"

#include <nlohmann/json.hpp>

#include "auth/sign_in.hpp"
#include "navigation/url_class.hpp"
#include "toolkit/log.hpp"
#include "toolkit/url.hpp"

namespace lumivane::auth {

namespace {

// The JSON goes into the script as a literal, but the name goes between single quotes unescaped,
// so the only names passed here are the two fixed event constants.
std::string event_script(std::string_view name, const nlohmann::ordered_json& detail) {
  // Compact; quotation mark, backslash and control characters escaped, the
  // rest (accents included) as UTF-8; invalid UTF-8 cannot reach the page.
  const std::string json = detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string script = "window.dispatchEvent(new CustomEvent('";
  script += name;
  script += "',{detail:";
  script += json;
  script += "}));";
  return script;
}

}  // namespace

std::string credential_script(std::string_view token) {
  // ordered_json keeps insertion order, so the detail always reads
  // {"customToken":"…","provider":"custom"} in that order.
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["customToken"] = std::string(token);
  detail["provider"] = "custom";
  return event_script(CREDENTIAL_EVENT, detail);
}

std::string credential_error_script(std::string_view message) {
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["message"] = std::string(message);
  return event_script(CREDENTIAL_ERROR_EVENT, detail);
}

void focus_main_window(const tk::ApplicationHandle& app) {
  if (auto window = app.find_window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
  }
}

void deliver_credential(const tk::ApplicationHandle& app, const std::string& token) {
  auto view = app.find_web_view("main");
  // With no main view, nothing happens, not even an error event.
  if (!view) return;
  focus_main_window(app);
  // This stays false on either read failure, so an unreadable URL is treated like a foreign page
  // and gets the error event.
  bool own_page = false;
  if (auto current = view->url(); !current) {
    tk::log::warn(LOG_TARGET, "url de la vue illisible: {}", current.error().message);
  } else if (auto parsed = tk::Url::parse(*current); !parsed) {
    tk::log::warn(LOG_TARGET, "url de la vue illisible: {}", parsed.error().message);
  } else {
    own_page = navigation::classify_url(*parsed, false) == navigation::UrlClass::InApp;
  }
  if (!own_page) {
    tk::log::warn(LOG_TARGET, "jeton non remis : la page n'est pas une page Lumivane");
    emit_credential_error(app, std::string(RESUME_FAILED));
    return;
  }
  // An evaluation failure is only logged; the page hears nothing more.
  if (auto evaluated = view->eval(credential_script(token)); !evaluated) {
    tk::log::warn(LOG_TARGET, "remise du jeton à la page: {}", evaluated.error().message);
  }
}

void emit_credential_error(const tk::ApplicationHandle& app, const std::string& message) {
  if (auto view = app.find_web_view("main")) (void)view->eval(credential_error_script(message));
}

}  // namespace lumivane::auth
