// Asks the program's own asset server for the start page, as the content web
// view does, and writes what it answered to a JSON file for the page tests:
// status, headers in order, body, the asset table's script hashes and the
// build's APP_ORIGIN. The fresh style nonce of this one answer is written as
// the nonce placeholder, so the page server can put its own in its place.
//
//   served_start_page <output.json>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/context.hpp"
#include "lumivane/deployment.hpp"
#include "toolkit/app.hpp"
#include "toolkit/asset_server.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "served_start_page: %s\n", message.c_str());
  return 1;
}

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: served_start_page <output.json>");
  const std::string output = argv[1];

  auto backend = tk::testing::make_memory_backend();
  tk::testing::MemoryBackend* loop = backend.get();
  tk::AppBuilder builder(std::move(backend));
  auto app = builder.build(lumivane::config::build_application_context(lumivane::config::make_embedded_asset_table()));
  if (!app) return fail("build failed: " + app.error().message);

  const std::string url = tk::shell_page_url("index.html");
  auto response = loop->request_scheme(url, "main");
  if (!response) return fail("the asset server gave no answer for " + url);

  // The one nonce of this answer: in the style directive and in the page.
  std::string nonce;
  for (const auto& [name, value] : response->headers) {
    if (name != "Content-Security-Policy") continue;
    const auto at = value.find("'nonce-");
    const auto end = at == std::string::npos ? at : value.find('\'', at + 7);
    if (end == std::string::npos) return fail("the policy carries no style nonce: " + value);
    nonce = value.substr(at + 7, end - at - 7);
  }
  if (nonce.empty()) return fail("the answer carries no content security policy");

  const std::string placeholder(tk::STYLE_NONCE_PLACEHOLDER);
  nlohmann::json headers = nlohmann::json::array();
  for (auto [name, value] : response->headers) {
    replace_all(value, nonce, placeholder);
    headers.push_back({name, value});
  }
  std::string body = response->body;
  replace_all(body, nonce, placeholder);
  const auto stored = app->handle().context().assets->get(std::string(lumivane::config::START_PAGE_PATH));
  if (!stored || body != *stored) return fail("the served page is not the stored page with a nonce put in");

  const nlohmann::json served = {
      {"url", url},
      {"status", response->status},
      {"headers", headers},
      {"body", body},
      {"noncePlaceholder", placeholder},
      {"scriptHashes", app->handle().context().assets->policy_hashes(std::string(lumivane::config::START_PAGE_PATH))},
      {"appOrigin", std::string(lumivane::deployment::APP_ORIGIN)},
  };
  const std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << served.dump(2) << '\n';
    if (!out) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) return fail("cannot move " + tmp + " into place");
  loop->end_loop();
  return 0;
}
