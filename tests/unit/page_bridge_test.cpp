// The page bridge in the toolkit core, driven through the in-memory backend.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge_message.hpp"
#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

// A service that records the commands that reach it.
class RecordingPlugin : public tk::Plugin {
 public:
  explicit RecordingPlugin(std::vector<std::string>* seen) : seen_(seen) {}
  std::string name() const override { return "opener"; }
  tk::Status initialize(const tk::ApplicationHandle&) override { return {}; }
  bool invoke_command(const std::string& command, const tk::ApplicationHandle&, const tk::InvokeRequest&,
                      const tk::InvokeResponder& responder) override {
    seen_->push_back(command);
    responder.resolve(nullptr);
    return true;
  }

 private:
  std::vector<std::string>* seen_;
};

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    ASSERT_TRUE(builder.add_plugin(std::make_unique<RecordingPlugin>(&plugin_calls_)).ok());
    builder.set_command_handler([this](const tk::CommandInvocation& call) {
      calls_.push_back(call.request);
      if (call.request.command == "echo") {
        call.responder.resolve(call.request.args);
        return true;
      }
      if (call.request.command == "refuse") {
        call.responder.reject("refusé");
        call.responder.resolve("too late");
        return true;
      }
      if (call.request.command == "bad_text") {
        call.responder.resolve(std::string("\xff\xfe broken"));
        return true;
      }
      return false;
    });
    auto app = builder.build(tk::ApplicationContext{});
    ASSERT_TRUE(app.ok());
    app_.emplace(std::move(*app));
    tk::WindowBuilder w;
    w.attributes.label = "win";
    auto window = app_->handle().build_window(w);
    ASSERT_TRUE(window.ok());
    ASSERT_TRUE(app_->handle()
                    .add_child_web_view(*window, tk::WebViewBuilder("view", "https://app.example/page"), {0, 0}, {10, 10})
                    .ok());
  }
  void TearDown() override { backend_->end_loop(); }

  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
  std::vector<tk::InvokeRequest> calls_;
  std::vector<std::string> plugin_calls_;
};

TEST_F(PageBridge, an_application_command_learns_its_web_view_window_and_top_frame_origin) {
  auto answer = backend_->invoke("view", "echo", R"({"a":[1,"é"]})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, R"({"a":[1,"é"]})");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].web_view_label, "view");
  EXPECT_EQ(calls_[0].window_label, "win");
  EXPECT_EQ(calls_[0].origin, "https://app.example/page");

  ASSERT_TRUE(backend_->invoke("view", "echo", "{}", "https://other.example/").has_value());
  EXPECT_EQ(calls_.back().origin, "https://other.example/");
}

TEST_F(PageBridge, a_name_no_command_bears_is_rejected_as_not_found) {
  auto answer = backend_->invoke("view", "nope");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, "Command nope not found");
}

TEST_F(PageBridge, a_command_answers_the_page_once_with_its_rejection_text) {
  auto answer = backend_->invoke("view", "refuse");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, "refusé");
}

TEST_F(PageBridge, an_answer_with_broken_text_still_reaches_the_page_as_json) {
  auto answer = backend_->invoke("view", "bad_text");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(nlohmann::json::accept(answer->payload)) << answer->payload;
}

TEST_F(PageBridge, a_service_command_the_access_rules_do_not_grant_is_refused_before_the_service_sees_it) {
  for (std::string name : {"plugin:opener|open_url", "plugin:opener", "plugin:|x", "plugin:nobody|x"}) {
    auto answer = backend_->invoke("view", name);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(plugin_calls_.empty());
  EXPECT_TRUE(calls_.empty());
}

struct Malformed {
  const char* name;
  std::string body;
  std::string error = {};  // the page's error text, where it matters
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }
};

class MalformedMessage : public PageBridge, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedMessage, is_rejected_with_an_error_and_reaches_no_command) {
  auto answer = backend_->post_bridge_message("view", GetParam().body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(answer->payload.empty());
  if (!GetParam().error.empty()) {
    EXPECT_EQ(answer->payload, GetParam().error);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(plugin_calls_.empty());
  // The bridge still works afterwards.
  auto next = backend_->invoke("view", "echo");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->ok);
}

// Far deeper than any command needs: a value this deep that is copied,
// compared or written out recurses once per level, and ends the program.
constexpr std::size_t kDeep = 200000;
const std::string kTooDeep = "invalid bridge message: nested deeper than 128 levels";

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "0";
  out += std::string(levels, '}');
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMessage,
    ::testing::Values(Malformed{"empty", ""}, Malformed{"not_json", "echo"}, Malformed{"truncated", R"({"cmd":"echo")"},
                      Malformed{"array", R"(["echo"])"}, Malformed{"string", R"("echo")"},
                      Malformed{"no_name", R"({"args":{}})"}, Malformed{"empty_name", R"({"cmd":""})"},
                      Malformed{"number_name", R"({"cmd":42})"}, Malformed{"null_name", R"({"cmd":null})"},
                      Malformed{"array_args", R"({"cmd":"echo","args":[1]})"},
                      Malformed{"text_args", R"({"cmd":"echo","args":"x"})"},
                      Malformed{"deep", nested_arrays(100000), kTooDeep},
                      Malformed{"deep_arrays_in_the_arguments_of_a_command",
                                R"({"cmd":"echo","args":{"a":)" + nested_arrays(kDeep) + "}}", kTooDeep},
                      Malformed{"deep_objects_in_the_arguments_of_a_command",
                                R"({"cmd":"echo","args":{"a":)" + nested_objects(kDeep) + "}}", kTooDeep},
                      Malformed{"deep_arguments_of_an_unknown_name",
                                R"({"cmd":"nope","args":{"a":)" + nested_arrays(kDeep) + "}}", kTooDeep},
                      Malformed{"deep_arguments_of_a_service_command",
                                R"({"cmd":"plugin:opener|open_url","args":{"url":)" + nested_arrays(kDeep) + "}}",
                                kTooDeep},
                      Malformed{"deep_member_beside_the_arguments",
                                R"({"cmd":"echo","args":{},"x":)" + nested_objects(kDeep) + "}", kTooDeep},
                      Malformed{"deep_and_truncated", R"({"cmd":"echo","args":{"a":)" + std::string(kDeep, '['),
                                kTooDeep},
                      Malformed{"one_level_past_the_limit",
                                R"({"cmd":"echo","args":)" + nested_objects(128) + "}", kTooDeep},
                      Malformed{"too_large", "{\"cmd\":\"echo\",\"args\":{\"x\":\"" +
                                                 std::string(tk::kMaxBridgeMessage, 'a') + "\"}}",
                                "invalid bridge message: too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageBridge, arguments_at_the_depth_limit_reach_the_command_whole) {
  // The message's own object is the first level.
  const std::string args = nested_objects(127);
  auto answer = backend_->invoke("view", "echo", args);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->payload.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->payload), nlohmann::json::parse(args));
}

TEST(BridgeMessage, missing_or_null_arguments_are_an_empty_object) {
  for (const char* body : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto call = tk::parse_bridge_message(body);
    ASSERT_TRUE(call.ok()) << body;
    EXPECT_EQ(call->command, "x");
    EXPECT_EQ(call->args, nlohmann::json::object());
  }
}

TEST(BridgeMessage, service_command_names_split_at_the_bar) {
  auto split = tk::parse_plugin_command("plugin:opener|open_url");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->plugin, "opener");
  EXPECT_EQ(split->command, "open_url");
  EXPECT_FALSE(tk::parse_plugin_command("chrome_back").has_value());
  EXPECT_FALSE(tk::parse_plugin_command("Plugin:opener|open_url").has_value());
}

}  // namespace
