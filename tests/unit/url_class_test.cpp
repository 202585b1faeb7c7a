/*
 * Tests the navigation classifier, which puts each URL in a class (InApp, Embedded, External or
 * Blocked) with loopback hosts either disallowed or allowed. classify_url judges a parsed tk::Url,
 * so every table row first passes tk::Url::parse and hosts are seen as the parser normalizes them.
 * classify_host instead takes a scheme and a host verbatim. host_matches, is_loopback_host and the
 * IN_APP_HOSTS and EMBEDDED_HOSTS lists are tested directly too: suffix matching at a dot boundary
 * with ASCII letters folded, and an exact set of loopback texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "navigation/url_class.hpp"
#include "toolkit/app.hpp"

namespace lumivane::navigation {
namespace {

// Each row states the expected class twice, loopback off and on; only loopback rows differ between
// the two.
struct ClassCase {
  const char* name;
  std::string url;
  UrlClass without_loopback;
  UrlClass with_loopback;
  // Printing only the name identifies the failing row without dumping URLs that can run to a
  // megabyte.
  friend void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }
};

class ClassifyUrl : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyUrl, url_lands_in_its_class_with_and_without_loopback) {
  const auto& c = GetParam();
  auto url = tk::Url::parse(c.url);
  ASSERT_TRUE(url.ok()) << c.url;
  // On failure the URL is shown as the parser rendered it, which is the form the classifier
  // judged.
  EXPECT_EQ(classify_url(*url, false), c.without_loopback) << url->str();
  EXPECT_EQ(classify_url(*url, true), c.with_loopback) << url->str();
}

// Short aliases so the table rows read as class names.
constexpr UrlClass InApp = UrlClass::InApp;
constexpr UrlClass External = UrlClass::External;
constexpr UrlClass Embedded = UrlClass::Embedded;
constexpr UrlClass Blocked = UrlClass::Blocked;

// The own domain and the embedded hosts count only over https, while the start page's scheme is
// InApp whatever its host. Loopback counts only over http and only with the flag; a trailing dot
// or another 127 address is not loopback. The host after "@" decides and user info never does. A
// doubled inner dot still matches the own domain.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyUrl,
    ::testing::Values(
        // Own domain, its subdomains, trailing dots.
        ClassCase{"own_bare_domain", "https://lumivane.example/", InApp, InApp},
        ClassCase{"own_subdomain", "https://app.lumivane.example/projects?q=1#top", InApp, InApp},
        ClassCase{"own_deep_subdomain", "https://a.b.c.lumivane.example/", InApp, InApp},
        ClassCase{"own_trailing_dot", "https://app.lumivane.example./", InApp, InApp},
        ClassCase{"own_trailing_dots", "https://app.lumivane.example.../", InApp, InApp},
        ClassCase{"own_capitals", "https://APP.Lumivane.EXAMPLE/", InApp, InApp},
        // Look-alikes.
        ClassCase{"suffix_without_dot", "https://evillumivane.example/", External, External},
        ClassCase{"own_domain_as_first_labels", "https://lumivane.example.evil.example/", External, External},
        ClassCase{"own_domain_with_dash", "https://app-lumivane.example/", External, External},
        ClassCase{"inner_dot_doubled", "https://app..lumivane.example/", InApp, InApp},
        // Allowed outside sites.
        ClassCase{"payments", "https://payments.example/checkout", Embedded, Embedded},
        ClassCase{"payments_subdomain", "https://js.payments.example/v3", Embedded, Embedded},
        ClassCase{"idp_account_host", "https://account.idp.example/signin", Embedded, Embedded},
        ClassCase{"idp_other_host", "https://idp.example/", External, External},
        ClassCase{"video_subdomain", "https://player.video.example./embed/1", Embedded, Embedded},
        ClassCase{"video_look_alike", "https://myvideo.example/", External, External},
        ClassCase{"both_lists_own_first", "https://payments.example.lumivane.example/", InApp, InApp},
        // http never consults the lists.
        ClassCase{"own_domain_over_http", "http://app.lumivane.example/", External, External},
        ClassCase{"payments_over_http", "http://payments.example/", External, External},
        // The start page has no http form here: "*.localhost" is loopback, open to any local program.
        ClassCase{"shell_host_over_http", "http://webshell.localhost/index.html", External, External},
        ClassCase{"shell_host_with_a_port_over_http", "http://webshell.localhost:8080/", External, External},
        ClassCase{"shell_host_subdomain_over_http", "http://x.webshell.localhost/", External, External},
        ClassCase{"shell_host_over_https", "https://webshell.localhost/", External, External},
        // Loopback.
        ClassCase{"localhost", "http://localhost:5173/", External, InApp},
        ClassCase{"ipv4_loopback", "http://127.0.0.1/", External, InApp},
        ClassCase{"ipv4_loopback_short_form", "http://127.1/", External, InApp},
        ClassCase{"ipv6_loopback", "http://[::1]:8080/", External, InApp},
        ClassCase{"other_loopback_address", "http://127.0.0.2/", External, External},
        ClassCase{"localhost_trailing_dot", "http://localhost./", External, External},
        ClassCase{"localhost_capitals_lowered_by_the_parser", "http://LOCALHOST/", External, InApp},
        ClassCase{"loopback_over_https", "https://localhost/", External, External},
        // The start page's scheme, whatever the host.
        ClassCase{"shell_scheme", "webshell://localhost/index.html", InApp, InApp},
        ClassCase{"shell_scheme_other_host", "webshell://evil.example/x?y", InApp, InApp},
        ClassCase{"shell_scheme_no_host", "webshell:index.html", InApp, InApp},
        // System handlers.
        ClassCase{"mail", "mailto:contact@lumivane.example", External, External},
        ClassCase{"telephone", "tel:+33123456789", External, External},
        ClassCase{"sms", "sms:+33123456789", External, External},
        // Refused.
        ClassCase{"data", "data:text/html,<script>alert(1)</script>", Blocked, Blocked},
        ClassCase{"file", "file:///etc/passwd", Blocked, Blocked},
        ClassCase{"about", "about:blank", Blocked, Blocked},
        ClassCase{"blob", "blob:https://app.lumivane.example/1234", Blocked, Blocked},
        ClassCase{"websocket", "ws://app.lumivane.example/socket", Blocked, Blocked},
        ClassCase{"secure_websocket", "wss://app.lumivane.example/socket", Blocked, Blocked},
        ClassCase{"ftp", "ftp://lumivane.example/", Blocked, Blocked},
        ClassCase{"deep_link", "lumivane://auth?code=1&state=2", Blocked, Blocked},
        ClassCase{"title_bar_scheme", "lumivane-chrome://localhost/", Blocked, Blocked},
        ClassCase{"javascript", "javascript:alert(1)", Blocked, Blocked},
        // Port, user info, path, query and fragment change nothing.
        ClassCase{"odd_port", "https://app.lumivane.example:8443/", InApp, InApp},
        ClassCase{"port_zero", "https://news.example:0/", External, External},
        ClassCase{"user_info_before_own_host", "https://app.lumivane.example@evil.example/", External, External},
        ClassCase{"user_info_on_own_host", "https://evil.example:pw@app.lumivane.example/", InApp, InApp},
        ClassCase{"user_info_on_shell_host", "http://user@webshell.localhost/", External, External},
        ClassCase{"own_domain_in_path", "https://evil.example/lumivane.example", External, External},
        ClassCase{"own_domain_in_query", "https://evil.example/?h=app.lumivane.example", External, External},
        // A "%" without two hex digits after it is kept, as every browser keeps it.
        ClassCase{"own_page_lone_percent_in_query", "https://app.lumivane.example/search?q=100%", InApp, InApp},
        ClassCase{"own_page_lone_percent_in_path", "https://app.lumivane.example/sales/20%/", InApp, InApp},
        ClassCase{"own_page_percent_without_hex", "https://app.lumivane.example/?q=%zz#%", InApp, InApp},
        ClassCase{"outside_lone_percent_in_query", "https://shop.example/deals?off=20%", External, External},
        ClassCase{"allowed_outside_lone_percent", "https://payments.example/pay?tip=15%", Embedded, Embedded},
        ClassCase{"mail_lone_percent", "mailto:sales@lumivane.example?subject=-20%", External, External},
        ClassCase{"start_page_lone_percent", "webshell://localhost/index.html?x=%", InApp, InApp},
        ClassCase{"data_lone_percent", "data:text/plain,100%", Blocked, Blocked},
        // Hosts are judged in the form the parser gives them, as a browser decodes them.
        ClassCase{"percent_encoded_dot", "https://app%2Elumivane.example/", InApp, InApp},
        ClassCase{"percent_encoded_look_alike", "https://lumivane%2Eexample.evil.example/", External, External},
        ClassCase{"idn_subdomain", "https://\xc3\xa9quipe.lumivane.example/", InApp, InApp},
        ClassCase{"punycode_subdomain", "https://xn--quipe-bsa.lumivane.example/", InApp, InApp},
        ClassCase{"ideographic_full_stop_is_a_dot", "https://app.lumivane\xe3\x80\x82" "example/", InApp, InApp},
        ClassCase{"idn_look_alike", "https://lumivane.ex\xc3\xa4mple/", External, External},
        // International names as the engine maps them.
        ClassCase{"final_sigma_subdomain", "https://\xcf\x82.lumivane.example/", InApp, InApp},
        ClassCase{"capital_sharp_s_subdomain", "https://stra\xe1\xba\x9e" "e.lumivane.example/", InApp, InApp},
        ClassCase{"variation_selector_in_the_own_domain", "https://lumivane\xef\xb8\x8f.example/", InApp, InApp},
        ClassCase{"supplement_variation_selector_in_the_own_domain", "https://lumivane\xf3\xa0\x84\x80.example/",
                  InApp, InApp},
        ClassCase{"fullwidth_digits_of_the_loopback_address", "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
                  External, InApp},
        ClassCase{"variation_selector_in_a_look_alike", "https://evil\xef\xb8\x8flumivane.example/", External,
                  External},
        ClassCase{"joiner_after_a_virama_in_a_subdomain",
                  "https://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d.lumivane.example/", InApp, InApp},
        ClassCase{"right_to_left_subdomain", "https://\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.lumivane.example/", InApp,
                  InApp},
        ClassCase{"long_international_subdomain", "https://\xc3\xa9" + std::string(70, 'a') + ".lumivane.example/",
                  InApp, InApp},
        ClassCase{"fullwidth_full_stop_before_the_own_domain", "https://evil\xef\xbc\x8elumivane.example/", InApp,
                  InApp},
        ClassCase{"parenthesized_digit_in_a_look_alike", "https://lumivane.example\xe2\x91\xb4.evil.example/",
                  External, External}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
  const char* name;
  const char* scheme;
  // std::nullopt stands for a URL with no host, kept apart from an empty host; both rows expect
  // Blocked.
  std::optional<std::string> host;
  UrlClass without_loopback;
  UrlClass with_loopback;
  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

class ClassifyHost : public ::testing::TestWithParam<HostCase> {};

// Hosts taken as given, capitals kept: the domain lists fold letters, the
// loopback texts are compared exactly.
TEST_P(ClassifyHost, a_host_as_given_lands_in_its_class) {
  const auto& c = GetParam();
  // No parser runs here, so capitals and every other byte reach the classifier as written.
  EXPECT_EQ(classify_host(c.scheme, c.host, false), c.without_loopback);
  EXPECT_EQ(classify_host(c.scheme, c.host, true), c.with_loopback);
}

// "LOCALHOST" stays External even with loopback allowed, while the capitalized own-domain and
// embedded hosts keep their classes. The capitalized shell host over http is External, as in the
// URL table.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyHost,
    ::testing::Values(HostCase{"localhost_capitals", "http", "LOCALHOST", External, External},
                      HostCase{"localhost_lower_case", "http", "localhost", External, InApp},
                      HostCase{"own_domain_capitals", "https", "APP.LUMIVANE.EXAMPLE", InApp, InApp},
                      HostCase{"payments_capitals", "https", "Payments.Example", Embedded, Embedded},
                      HostCase{"shell_host_capitals", "http", "WEBSHELL.LOCALHOST", External, External},
                      HostCase{"no_host", "https", std::nullopt, Blocked, Blocked},
                      HostCase{"empty_host", "http", "", Blocked, Blocked}),
    [](const auto& info) { return std::string(info.param.name); });

// 2000 labels of 63 letters plus a dot make a 128,000-character host, far past a DNS name's 253
// limit, yet the parser accepts it and the own-domain suffix at its end must still be found. The
// other rows use 1 << 20 = 1,048,576 characters in a path and in opaque texts.
TEST(ClassifyUrl, over_long_and_odd_texts_are_classified_without_crashing) {
  const std::string label(63, 'a');
  std::string host;
  for (int i = 0; i < 2000; ++i) host += label + ".";
  const std::vector<std::pair<std::string, UrlClass>> cases = {
      {"https://" + host + "lumivane.example/", InApp},
      {"https://" + host + "evil.example/", External},
      {"https://app.lumivane.example/" + std::string(1 << 20, 'x'), InApp},
      {"mailto:" + std::string(1 << 20, 'm'), External},
      {"data:" + std::string(1 << 20, 'd'), Blocked},
  };
  for (const auto& [text, expected] : cases) {
    auto url = tk::Url::parse(text);
    ASSERT_TRUE(url.ok()) << text.substr(0, 40);
    // Only the flag-off class is checked, since no row here is a loopback host.
    EXPECT_EQ(classify_url(*url, false), expected) << text.substr(0, 40);
  }
}

// Hosts that the engine refuses (it shows its error page) are no URL at all
// here, so nothing classes them as an own page.
TEST(ClassifyUrl, hosts_the_engine_refuses_are_no_url_to_classify) {
  // Each entry holds a character that makes the parse fail. Only that failure is asserted, so
  // classify_url is never reached.
  for (const std::string text : {
           "https://app\xe2\x80\xa4lumivane\xe2\x80\xa4" "example/",
           "https://app.lumivane.example\xe1\xa0\x86/",
           "https://app\xef\xb9\x92lumivane.example/",
           "https://lumivane\xe2\x80\x8d.example/",
           "https://\xd7\x90" "a.lumivane.example/",
       }) {
    EXPECT_FALSE(tk::Url::parse(text).ok()) << text;
  }
}

TEST(ClassifyUrl, a_text_with_a_nul_byte_is_not_judged_by_what_comes_before_it) {
  // The explicit length 43 keeps the bytes past the NUL: 28 before it, the NUL, and 14 after. The
  // C-string constructor would stop at the NUL and leave an own-domain URL.
  const std::string text("https://app.lumivane.example\0.evil.example/", 43);
  EXPECT_FALSE(tk::Url::parse(text).ok());
  // The pattern matcher must also refuse the whole text instead of matching the part before the
  // NUL.
  EXPECT_FALSE(tk::UrlPattern::compile("https://app.lumivane.example/*")->matches(text));
}

TEST(HostMatches, trailing_dots_go_letters_fold_and_only_a_dot_boundary_matches) {
  const std::vector<std::string_view> list = {"lumivane.example", "payments.example"};
  struct Case {
    std::string_view host;
    bool matches;
  };
  // A host matches an entry when, after trailing dots go and A-Z fold, it equals the entry or ends
  // with a dot plus the entry. So ".lumivane.example" matches, "." and "..." trim to nothing, and
  // "umivane.example" lacks the boundary.
  const std::vector<Case> cases = {
      {"lumivane.example", true},      {"LUMIVANE.Example", true},     {"app.lumivane.example", true},
      {"app.lumivane.example.", true}, {"app.lumivane.example..", true}, {"x.payments.example", true},
      {"evillumivane.example", false}, {"lumivane.example.evil", false}, {"umivane.example", false},
      {"", false},                     {".", false},                    {"...", false},
      {".lumivane.example", true},     {"lumivane", false},             {"example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_matches(c.host, list), c.matches) << c.host;
  // An empty list matches nothing.
  EXPECT_FALSE(host_matches("lumivane.example", std::span<const std::string_view>{}));
  // Bytes other than A-Z are left as they are.
  EXPECT_FALSE(host_matches("LUMIVANE.EXAMPL\xc3\x89", list));
}

TEST(LoopbackHosts, exactly_the_four_texts_no_trimming_no_folding) {
  // Bracketed and bare "::1" are both accepted, but the full-length IPv6 form of the same address
  // is not.
  for (std::string_view host : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (std::string_view host : {"LOCALHOST", "localhost.", " localhost", "127.0.0.2", "[::1", "0:0:0:0:0:0:0:1", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(InAppHosts, the_own_domain_is_the_single_entry_and_the_embedded_hosts_keep_their_order) {
  // Pins the lists' contents and order, so adding an entry or reordering them fails here.
  EXPECT_EQ(IN_APP_HOSTS.size(), 1u);
  EXPECT_EQ(IN_APP_HOSTS[0], "lumivane.example");
  EXPECT_EQ(EMBEDDED_HOSTS[0], "payments.example");
  EXPECT_EQ(EMBEDDED_HOSTS[1], "account.idp.example");
  EXPECT_EQ(EMBEDDED_HOSTS[2], "video.example");
  // A trailing dot is trimmed, and an embedded host is not an in-app host.
  EXPECT_TRUE(is_in_app_host("app.lumivane.example."));
  EXPECT_FALSE(is_in_app_host("payments.example"));
  // The start page's origin is an own page under its one form; the http
  // form of the same name is a loopback host like any other.
  EXPECT_EQ(classify_url(*tk::Url::parse(tk::shell_page_url("index.html")), false), UrlClass::InApp);
  // Even with loopback allowed, the http host made of the shell scheme plus ".localhost" stays
  // External. The dereferences assume both URLs parse.
  EXPECT_EQ(classify_url(*tk::Url::parse("http://" + std::string(tk::SHELL_SCHEME) + ".localhost/index.html"), true),
            UrlClass::External);
}

}  // namespace
}  // namespace lumivane::navigation
