/*
 * Runs the connectivity probe. The target URL is reduced to a host and port, then a detached
 * thread loops. Each cycle resolves the host and tries each address with a timeout. next_step
 * turns the previous online flag and the verdict into hook calls, a log line and a possible return
 * to the start page. The pause length depends on the verdict, and the thread ends only when a hook
 * evaluation or a navigation fails.
 */
#include "reachability/probe.hpp"

#include <thread>
#include <utility>

#include "toolkit/log.hpp"
#include "toolkit/thread.hpp"
#include "toolkit/url.hpp"

namespace lumivane::reachability {

void sleep_thread(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::optional<ProbeTarget> probe_target(std::string_view target) {
  auto url = tk::Url::parse(target);
  if (!url.ok()) return std::nullopt;
  const auto& host = url->host();
  if (!host || host->empty()) return std::nullopt;
  // A URL naming no port takes the scheme's default from the toolkit; a scheme without a default
  // makes the target unusable.
  const auto port = url->port() ? url->port() : tk::default_port_for_scheme(url->scheme());
  if (!port) return std::nullopt;
  return ProbeTarget{*host, *port};
}

// Traced cases: (offline, reachable) gives only the enter hook. (online, reachable) does nothing.
// (online, unreachable, start URL) logs, reloads the start page and runs the offline hook.
// (offline, unreachable) runs only the offline hook, again on every such cycle.
CycleStep next_step(bool online, bool reachable, bool has_start_url) {
  CycleStep step;
  if (reachable) {
    // Once per change to reachable: the page gives no acknowledgement, and
    // the enter hook replaces the start page anyway.
    step.enter_hook = !online;
    step.online_after = true;
    return step;
  }
  step.report_lost = online;
  step.return_to_start = online && has_start_url;
  step.offline_hook = true;
  step.online_after = false;
  return step;
}

bool target_reachable(const std::string& host, std::uint16_t port, const ProbeOptions& options) {
  // A name that does not resolve is just another unreachable verdict.
  for (const auto& address : options.resolve(host, port)) {
    if (options.connect(address, options.connect_timeout)) return true;
  }
  return false;
}

void reachability_probe(ProbeContext context) {
  reachability_probe(std::move(context), ProbeOptions{});
}

void reachability_probe(ProbeContext context, ProbeOptions options) {
  // The probe starts out offline, so the first reachable verdict fires the enter hook.
  bool online = false;
  for (;;) {
    const bool reachable = target_reachable(context.host, context.port, options);
    const CycleStep step = next_step(online, reachable, context.start_url.has_value());

    // A message that cannot reach the event loop means the application is
    // going away: end here, releasing the context.
    if (step.enter_hook && !context.content.eval(std::string(ENTER_HOOK_SCRIPT)).ok()) return;
    if (step.report_lost) tk::log::info(LOG_TARGET, "cible injoignable, retour a l'ecran hors-ligne");
    // The start URL was read once, at launch; when that read failed, the probe never navigates
    // back.
    if (step.return_to_start && !context.content.navigate(*context.start_url).ok()) return;
    if (step.offline_hook && !context.content.eval(std::string(OFFLINE_HOOK_SCRIPT)).ok()) return;

    // With the defaults, a reachable target is tested again after 3 s and an unreachable one after
    // 0.4 s, plus the time spent connecting.
    options.sleep(reachable ? options.pause_reachable : options.pause_unreachable);
    online = step.online_after;
  }
}

void start_reachability_probe(const tk::WebViewHandle& content) {
  start_reachability_probe(content, ProbeOptions{});
}

void start_reachability_probe(const tk::WebViewHandle& content, ProbeOptions options) {
  const auto target = probe_target(options.target);
  if (!target) {
    tk::log::warn(LOG_TARGET, "cible sans hote, sonde desactivee: {}", options.target);
    return;
  }

  std::optional<std::string> start_url;
  // Whatever the content web view shows at launch is taken as the start page.
  if (auto url = content.url(); url.ok()) start_url = std::move(url.value());

  ProbeContext context{content, target->host, std::move(start_url), target->port};
  auto status = tk::spawn_detached("reachability",
                                   [context = std::move(context), options = std::move(options)]() mutable {
                                     reachability_probe(std::move(context), std::move(options));
                                   });
  // A thread that cannot start is fatal, whereas a bad target only disables the probe.
  if (!status.ok()) tk::fatal("impossible de lancer la sonde de connectivité: " + status.error().message);
}

}  // namespace lumivane::reachability
