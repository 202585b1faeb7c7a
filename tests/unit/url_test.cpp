#include <gtest/gtest.h>

#include "toolkit/url.hpp"

namespace {

struct Case {
  const char* input;
  const char* scheme;
  std::optional<std::string> host;
  const char* path;
  const char* serialised;
};

class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, normalises_like_a_browser) {
  const auto& c = GetParam();
  auto u = tk::Url::parse(c.input);
  ASSERT_TRUE(u.ok()) << c.input << ": " << u.error().message;
  EXPECT_EQ(u->scheme(), c.scheme);
  EXPECT_EQ(u->host(), c.host);
  EXPECT_EQ(u->path(), c.path);
  EXPECT_EQ(u->str(), c.serialised);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        Case{"HTTPS://App.Lumivane.Example", "https", "app.lumivane.example", "/", "https://app.lumivane.example/"},
        Case{"https://app.lumivane.example:443/x?y#z", "https", "app.lumivane.example", "/x",
             "https://app.lumivane.example/x?y#z"},
        Case{"http://127.0.0.1:8080/", "http", "127.0.0.1", "/", "http://127.0.0.1:8080/"},
        Case{"http://0x7f.1/", "http", "127.0.0.1", "/", "http://127.0.0.1/"},
        Case{"http://[::1]/", "http", "[::1]", "/", "http://[::1]/"},
        Case{"https://a.example./", "https", "a.example.", "/", "https://a.example./"},
        Case{"mailto:someone@example.org", "mailto", std::nullopt, "someone@example.org", "mailto:someone@example.org"},
        Case{"LUMIVANE://auth?code=a&state=b", "lumivane", "auth", "", "lumivane://auth?code=a&state=b"},
        Case{"lumivane-chrome://localhost/", "lumivane-chrome", "localhost", "/", "lumivane-chrome://localhost/"},
        Case{"data:text/html,hi", "data", std::nullopt, "text/html,hi", "data:text/html,hi"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(UrlParse, refuses_what_is_no_absolute_url) {
  for (const char* bad : {"", "not a url", "index.html", "https://", "http:///path", "https://a.example:99999/"}) {
    EXPECT_FALSE(tk::Url::parse(bad).ok()) << bad;
  }
}

TEST(UrlParse, default_ports_come_from_the_scheme) {
  EXPECT_EQ(tk::Url::parse("https://a.example/")->port_or_default(), 443);
  EXPECT_EQ(tk::Url::parse("http://a.example/")->port_or_default(), 80);
  EXPECT_EQ(tk::Url::parse("https://a.example:8443/")->port_or_default(), 8443);
  EXPECT_EQ(tk::Url::parse("mailto:x@a.example")->port_or_default(), std::nullopt);
}

TEST(DecodeFormValue, decodes_plus_and_percent_and_replaces_invalid_utf8) {
  EXPECT_EQ(tk::decode_form_value("a+b%20c"), "a b c");
  EXPECT_EQ(tk::decode_form_value("%C3%A9t%C3%A9"), "été");
  EXPECT_EQ(tk::decode_form_value("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(tk::decode_form_value("100%"), "100%");
  EXPECT_EQ(tk::decode_form_value("%zz%4"), "%zz%4");
}

}  // namespace
