// Per-call cost of the URL classification and of the access decision, in one
// run: cmake --build build --target navigation_bench && build/bench/navigation_bench

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/capability.hpp"
#include "navigation/url_class.hpp"
#include "toolkit/url.hpp"

namespace {

unsigned sink = 0;  // printed at the end, so the work is kept

template <class F>
void measure(const char* what, std::size_t calls_per_round, F&& round) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 50; ++i) round();  // warm up
  std::size_t rounds = 0;
  auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(500)) {
    round();
    ++rounds;
    elapsed = clock::now() - start;
  }
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / double(rounds * calls_per_round);
  std::printf("%-40s %9.1f ns/call  (%zu calls)\n", what, ns, rounds * calls_per_round);
}

}  // namespace

int main() {
  const std::vector<std::string> texts = {
      "https://app.lumivane.example/projects/42?tab=files#top",
      "https://evillumivane.example/",
      "https://checkout.payments.example./pay",
      "https://news.example/article/2026/12/15",
      "http://app.lumivane.example/",
      "http://localhost:5173/",
      "webshell://localhost/index.html",
      "mailto:contact@lumivane.example",
      "data:text/html,<p>x</p>",
      "lumivane://auth?code=abc&state=def",
  };
  std::vector<tk::Url> urls;
  for (const auto& t : texts) urls.push_back(*tk::Url::parse(t));

  measure("classify_url (parsed URL)", urls.size(), [&] {
    for (const auto& u : urls) sink += static_cast<unsigned>(lumivane::navigation::classify_url(u, false));
  });
  measure("Url::parse + classify_url", texts.size(), [&] {
    for (const auto& t : texts) {
      auto u = tk::Url::parse(t);
      sink += u ? static_cast<unsigned>(lumivane::navigation::classify_url(*u, false)) : 9u;
    }
  });

  const tk::AccessRules rules = lumivane::config::build_access_rules();
  struct Call {
    const char* plugin;
    const char* command;
    const char* origin;
    const char* window;
  };
  const std::vector<Call> calls = {
      {"opener", "open_url", "https://app.lumivane.example/projects/42", "main"},
      {"opener", "open_url", "webshell://localhost/index.html", "main"},
      {"window", "is_maximized", "lumivane-chrome://localhost/", "main"},
      {"shell", "open", "https://docs.lumivane.example/guide", "main"},
      {"opener", "open_url", "https://payments.example/", "main"},
      {"window", "set_title", "https://app.lumivane.example/", "main"},
      {"window", "title", "lumivane-chrome://localhost/mise-a-jour", "mise-a-jour"},
      {"updater", "check", "https://app.lumivane.example/", "main"},
  };
  measure("AccessRules::allows", calls.size(), [&] {
    for (const auto& c : calls) sink += rules.allows(c.plugin, c.command, c.origin, c.window) ? 1u : 0u;
  });
  auto start = std::chrono::steady_clock::now();
  const tk::AccessRules again = lumivane::config::build_access_rules();
  auto built = std::chrono::steady_clock::now() - start;
  std::printf("%-40s %9.1f us (%zu keys)\n", "capability resolution at start",
              std::chrono::duration<double, std::micro>(built).count(), again.granted.size());
  std::printf("(checksum %u)\n", sink);
  return 0;
}
