// The page bridge in the toolkit core, driven through the in-memory backend.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bridge_message.hpp"
#include "json_depth.hpp"
#include "toolkit/access_rules.hpp"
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

// Many empty objects side by side, as a page may send them: each message is
// answered as its command decides, in time linear in its size. The bound is a
// complexity check, not a race: the same message with empty arrays in place
// of the objects, answered just before, is the measure, and the objects may
// take ten times as long and a second more. Read in linear time, objects cost
// about what arrays cost, in any build on any machine; read by a parser that
// walks the enclosing array each time an object closes, hundreds of times as
// much at 200000 and tens of thousands of times at the cap.
constexpr std::size_t kAsManyAsFit = 0;  // about 2.8 million empty objects under the size cap

struct Wide {
  const char* name;
  const char* command;
  const char* other;  // members of the arguments before the array "a"
  std::size_t count;  // of empty objects in "a"
  bool ok;
  const char* answer;  // the page's answer text; null: the arguments, echoed
  friend void PrintTo(const Wide& c, std::ostream* os) { *os << c.name; }
};

std::string wide_message(const Wide& c, const std::string& item) {
  const std::string head = std::string(R"({"cmd":")") + c.command + R"(","args":{)" + c.other + R"("a":[)";
  const std::string tail = "]}}";
  const std::size_t count = c.count != kAsManyAsFit
                                ? c.count
                                : (tk::kMaxBridgeMessage - head.size() - tail.size() + 1) / (item.size() + 1);
  std::string out = head;
  out.reserve(head.size() + count * (item.size() + 1) + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + tail;
}

class WideMessage : public PageBridge, public ::testing::WithParamInterface<Wide> {
 protected:
  // Posts the message and checks its answer; returns how long the answer took.
  std::chrono::steady_clock::duration answer_of(const std::string& body) {
    const auto& c = GetParam();
    // Under the cap: the whole message is parsed.
    EXPECT_LE(body.size(), tk::kMaxBridgeMessage);
    const auto start = std::chrono::steady_clock::now();
    auto answer = backend_->post_bridge_message("view", body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer.has_value());
    if (!answer) return took;
    EXPECT_EQ(answer->ok, c.ok);
    if (c.answer != nullptr) {
      EXPECT_EQ(answer->payload, c.answer);
    } else {
      const std::size_t args = body.find(R"("args":)") + 7;
      EXPECT_TRUE(answer->payload == body.substr(args, body.size() - args - 1)) << answer->payload.substr(0, 200);
    }
    return took;
  }
};

TEST_P(WideMessage, is_answered_as_its_command_decides_in_time_linear_in_its_size) {
  const auto arrays = answer_of(wide_message(GetParam(), "[]"));
  const auto objects = answer_of(wide_message(GetParam(), "{}"));
  using seconds = std::chrono::duration<double>;
  RecordProperty("seconds_for_the_arrays", std::to_string(seconds(arrays).count()));
  RecordProperty("seconds_for_the_objects", std::to_string(seconds(objects).count()));
  EXPECT_LT(objects, 10 * arrays + std::chrono::seconds(1))
      << seconds(objects).count() << " s for the objects, " << seconds(arrays).count() << " s for the arrays";

  // The bridge still works afterwards.
  auto next = backend_->invoke("view", "echo", R"({"b":1})");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->ok);
  EXPECT_EQ(next->payload, R"({"b":1})");
}

constexpr const char* kOpenerUrl = R"("url":"https://news.example/",)";

INSTANTIATE_TEST_SUITE_P(
    Cases, WideMessage,
    ::testing::Values(
        Wide{"objects_200000_in_the_arguments_of_a_known_command", "echo", "", 200000, true, nullptr},
        Wide{"objects_as_many_as_fit_in_the_arguments_of_a_known_command", "echo", "", kAsManyAsFit, true, nullptr},
        Wide{"objects_200000_in_the_arguments_of_an_unknown_name", "nope", "", 200000, false,
             "Command nope not found"},
        Wide{"objects_as_many_as_fit_in_the_arguments_of_an_unknown_name", "nope", "", kAsManyAsFit, false,
             "Command nope not found"},
        Wide{"objects_200000_in_the_arguments_of_the_opener", "plugin:opener|open_url", kOpenerUrl, 200000, false,
             "Command plugin:opener|open_url not allowed by ACL"},
        Wide{"objects_as_many_as_fit_in_the_arguments_of_the_opener", "plugin:opener|open_url", kOpenerUrl,
             kAsManyAsFit, false, "Command plugin:opener|open_url not allowed by ACL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageBridge, arguments_at_the_depth_limit_reach_the_command_whole) {
  // The message's own object is the first level.
  const std::string args = nested_objects(127);
  auto answer = backend_->invoke("view", "echo", args);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->payload.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->payload), nlohmann::json::parse(args));
}

// The library's callback parser with the same cap: what page messages and
// manifests were read with before, kept here as the measure of the results.
// Its cost grows with the square of the number of objects side by side.
tk::json_depth::Parsed parsed_by_the_library(std::string_view text, std::size_t max_depth) {
  tk::json_depth::Parsed out;
  auto cap = [&out, max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), cap, /*allow_exceptions=*/false);
  return out;
}

// Same outcome: too deep or not, JSON or not, and, within the limit, the same
// value of the same types (written out, 1 and 1.0 differ).
void expect_same_outcome(const std::string& text, std::size_t max_depth) {
  SCOPED_TRACE("depth " + std::to_string(max_depth) + ": " + nlohmann::json(text).dump(-1, ' ', true,
                                                                  nlohmann::json::error_handler_t::replace));
  const auto expected = parsed_by_the_library(text, max_depth);
  const auto got = tk::json_depth::parse_within(text, max_depth);
  EXPECT_EQ(got.too_deep, expected.too_deep);
  EXPECT_EQ(got.value.is_discarded(), expected.value.is_discarded());
  if (!expected.too_deep && !expected.value.is_discarded()) {
    EXPECT_EQ(got.value.dump(), expected.value.dump());
  }
}

TEST(JsonDepth, reads_every_text_as_the_librarys_callback_parser_did) {
  const std::vector<std::string> texts = {
      "", " ", "null", "true", "false", "0", "-0", "1.5", "-2.5e3", "1e999", "-1e999", "01", "1.", ".5",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      R"("")", R"("é")", R"("\u00e9\ud83d\ude00")", R"("\ud800")", R"("\udc00x")", "\"\xff\"", "\"\xc3\"",
      "\"a\nb\"", R"("\q")", "[]", "{}", "[", "]", "{", "}", "[1,]", "[,1]", "[1 2]", R"({"a" 1})", R"({"a":})",
      R"({1:2})", R"({"a":1,})", "{} x", "{}{}", "[] ", " \n\t[]\r", "/*c*/{}", "{}//c", "\xEF\xBB\xBF{}",
      "\xEF\xBB{}", "nul", "True", "[null,true,false,0,\"s\",{},[]]",
      // A name given twice: the last value stays, whatever either value is.
      R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[2]})", R"({"a":[1],"a":{"b":2}})", R"({"a":{},"b":1,"a":3})",
      R"({"a":{"x":{"y":1}},"a":{"x":2}})", R"([{"k":1,"k":{"k":[]}}])", R"({"":1,"":"two"})",
      // Around the limit, and past it, with and without an error after.
      "[[[]]]", "[[[[]]]]", "[[[[1]]],2]", R"({"a":{"b":{"c":{}}}})", R"({"a":{"b":{"c":{"d":1}}},"e":2})",
      "[[[[]]]] x", "[[[[", "[[[[]]]", R"({"a":[[[{}]]],"a":1})", R"({"a":1,"a":[[[{}]]]})",
      R"([[[[]]],[[[[]]]],{"a":[[[]]]}])"};
  for (const auto& text : texts) {
    for (std::size_t depth : {0, 1, 2, 3, 4, 128}) expect_same_outcome(text, depth);
  }
}

TEST(JsonDepth, reads_random_texts_as_the_librarys_callback_parser_did) {
  // Pieces of JSON put together at random: mostly broken texts, some whole
  // ones, nested around a small limit.
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", R"("a")", R"("b")", "1", "-2.5",
                                           "true", "null", R"("\u00e9")", " ", "{}", "[]", R"({"a":)", "1e400"};
  std::mt19937 random(20261201);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    expect_same_outcome(text, random() % 5);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(JsonDepth, reads_random_documents_as_the_librarys_callback_parser_did) {
  // Whole documents, so that values and the names given twice are compared too.
  std::mt19937 random(42);
  std::function<std::string(int)> document = [&](int depth) -> std::string {
    switch (depth > 5 ? random() % 4 : random() % 7) {
      case 0: return std::to_string(static_cast<int>(random() % 2000) - 1000);
      case 1: return "\"" + std::string(1, static_cast<char>('a' + random() % 3)) + "\"";
      case 2: return random() % 2 ? "2.5" : "null";
      case 3: return random() % 2 ? "true" : "-0";
      case 4: case 5: {
        std::string out = "[";
        for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) out += (i ? "," : "") + document(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) {
          out += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('a' + random() % 3)) + "\":" + document(depth + 1);
        }
        return out + "}";
      }
    }
  };
  for (int round = 0; round < 5000; ++round) {
    const std::string text = document(0);
    expect_same_outcome(text, 1 + random() % 6);
    expect_same_outcome(text, 128);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(BridgeMessage, missing_or_null_arguments_are_an_empty_object) {
  for (const char* body : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto call = tk::parse_bridge_message(body);
    ASSERT_TRUE(call.ok()) << body;
    EXPECT_EQ(call->command, "x");
    EXPECT_EQ(call->args, nlohmann::json::object());
  }
}

// The bridge answers a granted command that no service carries with "not
// implemented", never "not found": a granted key is always one of a published
// manifest's, and the page's name for it splits back into that manifest.
TEST(BridgeMessage, every_command_a_capability_can_grant_splits_back_into_its_published_manifest) {
  std::size_t commands = 0;
  for (const auto& [name, manifest] : tk::platform_permission_manifests()) {
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto* list : {&permission.commands_allow, &permission.commands_deny}) {
        for (const auto& command : *list) {
          auto split = tk::parse_plugin_command(tk::command_key(name, command));
          ASSERT_TRUE(split.has_value()) << name << " " << command;
          EXPECT_EQ(split->plugin, name);
          EXPECT_EQ(split->command, command);
          ++commands;
        }
      }
    }
  }
  EXPECT_GT(commands, 0u);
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
