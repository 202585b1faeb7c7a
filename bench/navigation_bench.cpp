// Per-call cost of the URL classification and of the access decision, and the
// cost of reading a page's message, in one run:
// cmake --build build --target navigation_bench && build/bench/navigation_bench

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_message.hpp"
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

// A page's message whose arguments hold `count` copies of `item` side by side;
// a count of 0 is as many as fit under the size cap (about 2.8 million).
std::string wide_message(const std::string& item, std::size_t& count) {
  const std::string head = R"({"cmd":"x","args":{"a":[)", tail = "]}}";
  if (count == 0) count = (tk::kMaxBridgeMessage - head.size() - tail.size() + 1) / (item.size() + 1);
  std::string out = head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + tail;
}

// One message through the bridge's own parse, a few times: the best run.
void measure_parse(const char* what, const std::string& item, std::size_t count) {
  using clock = std::chrono::steady_clock;
  const std::string body = wide_message(item, count);
  double best = 0;
  auto spent = clock::duration::zero();
  for (int run = 0; run < 5 && spent < std::chrono::seconds(2); ++run) {
    auto start = clock::now();
    auto call = tk::parse_bridge_message(body);
    auto elapsed = clock::now() - start;
    sink += call ? static_cast<unsigned>(call->args.size()) : 9u;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    if (run == 0 || ms < best) best = ms;
    spent += elapsed;
  }
  char label[64];
  std::snprintf(label, sizeof label, "parse %zu empty %s", count, what);
  std::printf("%-40s %9.1f ms/message (%zu bytes, %.1f ns/byte)\n", label, best, body.size(),
              best * 1e6 / double(body.size()));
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

  // Objects against arrays: the same shape, the same size; the larger ones fill the cap.
  for (std::size_t count : {std::size_t{200000}, std::size_t{0}}) {
    measure_parse("arrays", "[]", count);
    measure_parse("objects", "{}", count);
  }
  std::printf("(checksum %u)\n", sink);
  return 0;
}
