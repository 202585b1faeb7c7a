#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "recording_opener.hpp"
#include "navigation/handlers.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace lumivane::navigation {
namespace {

using lumivane::testing::LogCapture;

// An application whose system-browser opener records what it is given and
// succeeds or fails as the test says.
class NavigationHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, opener_fails, "aucun gestionnaire")).ok());
    auto app = builder.build(lumivane::testing::minimal_context());
    ASSERT_TRUE(app.ok()) << app.error().message;
    app_.emplace(std::move(*app));
    ctx_ = NavigationContext{app_->handle(), app_->handle(), went_out, false};
  }
  void TearDown() override { backend_->end_loop(); }

  const NavigationContext& ctx() const { return *ctx_; }

  std::vector<std::string> opened;
  bool opener_fails = false;
  std::shared_ptr<std::atomic<bool>> went_out = std::make_shared<std::atomic<bool>>(false);
  LogCapture log;

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
  std::optional<NavigationContext> ctx_;
};

struct NavigationCase {
  const char* name;
  std::string url;
  bool proceeds;
  bool opened_outside;
  friend void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }
};

class NavigationTable : public NavigationHandlers, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(NavigationTable, navigation_proceeds_or_is_cancelled_and_sent_outside_by_its_class) {
  const auto& c = GetParam();
  EXPECT_EQ(handle_navigation(ctx(), c.url), c.proceeds);
  EXPECT_EQ(opened, c.opened_outside ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  EXPECT_EQ(went_out->load(), c.opened_outside);
  const auto records = log.records();
  if (c.proceeds || c.opened_outside) {
    EXPECT_TRUE(records.empty()) << records.front();
  } else {
    EXPECT_EQ(records, std::vector<std::string>{"[WARN][lumivane_desktop_lib] navigation bloquée: " + c.url});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NavigationTable,
    ::testing::Values(NavigationCase{"own_app_page", "https://app.lumivane.example/projects?id=3", true, false},
                      NavigationCase{"bare_own_domain", "https://lumivane.example/", true, false},
                      NavigationCase{"allowed_payments", "https://checkout.payments.example/pay", true, false},
                      NavigationCase{"allowed_video", "https://video.example/player/1", true, false},
                      NavigationCase{"start_page", "webshell://localhost/index.html", true, false},
                      NavigationCase{"other_site", "https://news.example/article", false, true},
                      NavigationCase{"own_domain_over_http", "http://app.lumivane.example/", false, true},
                      NavigationCase{"loopback_dev_server", "http://localhost:5173/", false, true},
                      NavigationCase{"mail", "mailto:contact@lumivane.example", false, true},
                      NavigationCase{"telephone", "tel:+33123456789", false, true},
                      NavigationCase{"sms", "sms:+33123456789", false, true},
                      NavigationCase{"blank_page", "about:blank", false, false},
                      NavigationCase{"data_page", "data:text/html,<p>x</p>", false, false},
                      NavigationCase{"file", "file:///etc/passwd", false, false},
                      NavigationCase{"blob", "blob:https://app.lumivane.example/0f0e", false, false},
                      NavigationCase{"title_bar_scheme", "lumivane-chrome://localhost/", false, false},
                      NavigationCase{"deep_link", "lumivane://auth?code=1&state=2", false, false},
                      NavigationCase{"unparsable", "https://", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavigationHandlers, a_refused_hand_off_logs_both_texts_and_leaves_went_out_as_it_was) {
  opener_fails = true;
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/a"));
  EXPECT_FALSE(went_out->load());
  went_out->store(true);
  EXPECT_FALSE(handle_new_window(ctx(), "https://news.example/b"));
  EXPECT_TRUE(went_out->load());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/a", "https://news.example/b"}));
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "[WARN][lumivane_desktop_lib] ouverture externe refusée: https://news.example/a — aucun gestionnaire",
                "[WARN][lumivane_desktop_lib] nouvelle fenêtre non ouverte: https://news.example/b — aucun gestionnaire"}));
}

TEST_F(NavigationHandlers, a_second_hand_off_before_the_return_keeps_went_out_true) {
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/a"));
  EXPECT_FALSE(handle_navigation(ctx(), "mailto:a@b.example"));
  EXPECT_TRUE(went_out->load());
  EXPECT_EQ(opened.size(), 2u);
}

struct NewWindowCase {
  const char* name;
  std::string url;
  bool opened_outside;
  friend void PrintTo(const NewWindowCase& c, std::ostream* os) { *os << c.name; }
};

class NewWindowTable : public NavigationHandlers, public ::testing::WithParamInterface<NewWindowCase> {};

TEST_P(NewWindowTable, a_new_window_is_always_refused_and_its_url_may_open_outside) {
  const auto& c = GetParam();
  EXPECT_FALSE(handle_new_window(ctx(), c.url));
  EXPECT_EQ(opened, c.opened_outside ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  EXPECT_EQ(went_out->load(), c.opened_outside);
  const auto records = log.records();
  if (c.opened_outside) {
    EXPECT_TRUE(records.empty());
  } else {
    EXPECT_EQ(records, std::vector<std::string>{"[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: " + c.url});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NewWindowTable,
    ::testing::Values(NewWindowCase{"own_page", "https://app.lumivane.example/report", true},
                      NewWindowCase{"allowed_site", "https://payments.example/invoice", true},
                      NewWindowCase{"other_site", "https://news.example/", true},
                      NewWindowCase{"mail", "mailto:a@b.example", true},
                      NewWindowCase{"data_page", "data:text/html,<p>x</p>", false},
                      NewWindowCase{"blank_page", "about:blank", false},
                      NewWindowCase{"javascript", "javascript:alert(1)", false},
                      NewWindowCase{"unparsable", "not a url", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The start page's scheme is an own page, but no desktop handler ever gets it.
TEST_F(NavigationHandlers, a_new_window_on_the_start_page_scheme_opens_nothing_outside) {
  for (const char* url : {"webshell://localhost/index.html", "webshell://evil.example/x?y"}) {
    EXPECT_FALSE(handle_new_window(ctx(), url));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(went_out->load());
  EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(NavigationHandlers, every_download_request_and_finish_is_allowed_where_the_engine_puts_it) {
  tk::DownloadEvent requested;
  requested.url = "https://app.lumivane.example/export.csv";
  tk::DownloadEvent finished;
  finished.kind = tk::DownloadEvent::Kind::Finished;
  finished.destination = "/home/user/Downloads/export.csv";
  finished.success = false;
  EXPECT_TRUE(handle_download(requested));
  EXPECT_TRUE(handle_download(finished));
  EXPECT_TRUE(log.records().empty());
}

// Through the composed application: the content web view's hooks are these handlers.
TEST(NavigationHooks, the_content_web_view_refuses_new_windows_and_creates_none) {
  lumivane::testing::AppFixture f;
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  const auto id = *f.backend().web_view_id("main");
  const std::size_t windows_before = f.app().windows().size();
  EXPECT_FALSE(f.backend().simulate_new_window(id, "data:text/html,x"));
  EXPECT_EQ(f.app().windows().size(), windows_before);
  EXPECT_TRUE(f.backend().simulate_navigation(id, "https://app.lumivane.example/"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/");
  EXPECT_FALSE(f.backend().simulate_navigation(id, "about:blank"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/");
}

}  // namespace
}  // namespace lumivane::navigation
