#pragma once

// A loopback HTTP server on the test's main loop, for pages that must come
// from a real network origin rather than from a custom scheme.

#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tk::gtk::testing {

// A loopback HTTP server on the test's main loop: path -> page, or a redirect.
class LoopbackSite {
 public:
  struct Answer {
    std::string body;
    std::string redirect_to;  // set: a 302 to this URL
    bool no_store = false;    // kept in no cache: a step back onto it asks the server again
  };

  // With a certificate, the server speaks https.
  explicit LoopbackSite(GTlsCertificate* certificate = nullptr)
      : server_(soup_server_new("tls-certificate", certificate, nullptr)),
        scheme_(certificate != nullptr ? "https" : "http") {
    soup_server_add_handler(server_, nullptr, &LoopbackSite::serve, this, nullptr);
    GError* error = nullptr;
    const auto options = SoupServerListenOptions(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                 (certificate != nullptr ? SOUP_SERVER_LISTEN_HTTPS : 0));
    if (!soup_server_listen_local(server_, 0, options, &error)) {
      ADD_FAILURE() << "cannot listen on loopback: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LoopbackSite() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  // Two hosts of the same server are two sites.
  std::string a(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }
  std::string b(const std::string& path) const { return scheme_ + "://localhost:" + std::to_string(port_) + path; }

  std::map<std::string, Answer> pages;
  std::vector<std::string> served;

 private:
  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackSite*>(data);
    self->served.push_back(path);
    auto it = self->pages.find(path);
    if (it == self->pages.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    if (!it->second.redirect_to.empty()) {
      soup_server_message_set_redirect(msg, 302, it->second.redirect_to.c_str());
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    if (it->second.no_store) {
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    }
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, it->second.body.data(),
                                     it->second.body.size());
  }

  SoupServer* server_;
  std::string scheme_;
  int port_ = 0;
};

}  // namespace tk::gtk::testing
