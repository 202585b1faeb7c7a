/*
 * Tests the embedded start page and the application context built around it, and runs the
 * asset-embedding build tool as a real child process. The helpers rebuild the page as the build
 * embeds it, by reading the source file and filling in the app origin. The tests then compare that
 * page with the embedded asset table's paths, its stored compressed bytes, its decompressed output
 * and its script-hash policy entry. Further tests check that the context is built on a dedicated
 * thread and handed back through a shared slot. The fixture writes pages into a per-process
 * temporary directory and checks the tool's exit status and its generated source.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "app_fixture.hpp"
#include "test_files.hpp"
#include "config/app_config.hpp"
#include "config/context.hpp"
#include "lib/run.hpp"
#include "lumivane/deployment.hpp"

namespace {

using lumivane::testing::AppFixture;
using lumivane::testing::read_file;

// The context can only be moved, never copied; the second assertion holds whenever the type is
// move-constructible, nothrow or not.
static_assert(!std::is_copy_constructible_v<tk::ApplicationContext>);
static_assert(std::is_nothrow_move_constructible_v<tk::ApplicationContext> || std::is_move_constructible_v<tk::ApplicationContext>);


// The start page that the build embedded: the real one, or the build's
// stand-in while the real one does not exist yet.
std::filesystem::path start_page_file() {
  // LUMIVANE_SOURCE_DIR and LUMIVANE_BINARY_DIR are compile definitions, so the path is chosen
  // when the test runs, from whichever file exists then.
  auto real = std::filesystem::path(LUMIVANE_SOURCE_DIR) / "desktop/src/index.html";
  if (std::filesystem::exists(real)) return real;
  return std::filesystem::path(LUMIVANE_BINARY_DIR) / "start-page-placeholder/index.html";
}

// The page as the build embeds it: the file with the build's APP_ORIGIN in
// place of its placeholder.
std::string start_page_as_built() {
  std::string html = read_file(start_page_file());
  const std::string placeholder = "__LUMIVANE_APP_ORIGIN__";
  // The search resumes at the replacement's start, so every occurrence of the placeholder is
  // filled in and the result has no placeholder left.
  for (auto at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
    html.replace(at, placeholder.size(), lumivane::deployment::APP_ORIGIN);
  }
  return html;
}

// Builds a CSP-style hash source for the exact script bytes: the SHA-256 digest, base64 with the
// original alphabet and padding, wrapped as 'sha256-…' in single quotes.
std::string script_hash_source(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The encoded-length macro counts the trailing NUL, so the buffer holds 44 base64 characters
  // plus the terminator, and the std::string below stops at that NUL.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(StartPageAsset, holds_one_page_whose_script_hash_matches_the_page_as_built) {
  // libsodium must be initialised before crypto_hash_sha256 is called; a negative result means it
  // could not start.
  ASSERT_GE(sodium_init(), 0);
  const std::string html = start_page_as_built();
  const auto open = html.find("<script>");
  const auto close = html.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // The offset of 8 is the length of "<script>", so only the text between the tags is hashed,
  // including any leading and trailing newlines.
  const std::string script = html.substr(open + 8, close - open - 8);

  const auto table = lumivane::config::make_embedded_asset_table();
  // The table must hold exactly one path, so a second embedded asset would fail this test.
  EXPECT_EQ(table.paths(), std::vector<std::string>{"/index.html"});
  const auto hashes = table.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], script_hash_source(script));
  // The length of 53 is 8 for "'sha256-", 44 base64 characters for the 32-byte digest and 1 for
  // the closing quote.
  EXPECT_EQ(hashes[0].size(), 53u);
  // A path with no asset yields an empty hash list, not an error.
  EXPECT_TRUE(table.policy_hashes("/other.html").empty());
}

TEST(StartPageAsset, decompresses_to_the_exact_bytes_of_the_page_as_built) {
  const std::string html = start_page_as_built();
  const auto table = lumivane::config::make_embedded_asset_table();
  const auto stored = table.stored("/index.html");
  ASSERT_TRUE(stored.has_value());
  // The recorded size is the page's decompressed length, which get later checks the stream
  // against.
  EXPECT_EQ(stored->size, html.size());
  // The stored stream must be smaller than the page, so the page is really compressed and not
  // stored raw.
  EXPECT_LT(stored->compressed.size(), html.size());
  EXPECT_EQ(table.get("/index.html"), html);
  // Every request decompresses afresh from the same stored bytes.
  EXPECT_EQ(table.get("/index.html"), html);
}

TEST(StartPageAsset, falls_back_to_the_builds_app_origin) {
  const auto page = lumivane::config::make_embedded_asset_table().get("/index.html");
  ASSERT_TRUE(page.has_value());
  // The page's script prefers a target set on window and falls back to the origin the build filled
  // in.
  EXPECT_NE(page->find("window.__LUMIVANE_TARGET__ || '" + std::string(lumivane::deployment::APP_ORIGIN) + "';"),
            std::string::npos);
  EXPECT_EQ(page->find("__LUMIVANE_APP_ORIGIN__"), std::string::npos);
}

TEST(StartPageAsset, finds_nothing_but_the_exact_path) {
  const auto table = lumivane::config::make_embedded_asset_table();
  // Lookup is an exact, case-sensitive string match with no normalisation: relative,
  // trailing-slash, dot-segment, empty and root paths all miss.
  for (const char* path : {"index.html", "/INDEX.html", "/index.htm", "/index.html/", "/./index.html", "", "/"}) {
    EXPECT_FALSE(table.get(path).has_value()) << path;
  }
}

TEST(EmbeddedAssetTable, refuses_a_stream_whose_length_differs_from_the_recorded_size) {
  // A good compressed stream is borrowed from the real table, so only the recorded size or the
  // stream's completeness differs from a valid entry.
  const auto good = lumivane::config::make_embedded_asset_table().stored("/index.html").value();
  tk::EmbeddedAssetTable table;
  table.add("/short", {good.compressed, good.size - 1});
  table.add("/long", {good.compressed, good.size + 1});
  // Half the stream with the true size is a cut-off stream, which must also yield nothing rather
  // than a partial page.
  table.add("/truncated", {good.compressed.substr(0, good.compressed.size() / 2), good.size});
  for (const char* path : {"/short", "/long", "/truncated"}) EXPECT_FALSE(table.get(path).has_value()) << path;
}

TEST(ApplicationContext, holds_one_window_one_page_and_the_default_icon) {
  // The context is built directly on the calling thread here, with the real embedded table moved
  // into it.
  tk::ApplicationContext context = lumivane::config::build_application_context(lumivane::config::make_embedded_asset_table());
  ASSERT_EQ(context.config.windows.size(), 1u);
  EXPECT_EQ(context.config.windows[0].label, "main");
  ASSERT_NE(context.assets, nullptr);
  EXPECT_EQ(context.assets->paths(), std::vector<std::string>{"/index.html"});
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->rgba, lumivane::config::default_window_icon().rgba);
  // Only the default window icon is set; the app icon, the global script and the config's own
  // version stay empty.
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.global_script.has_value());
  EXPECT_FALSE(context.config.version.has_value());
  // The package version, not the config version, carries 1.1.0, and the next test expects it in
  // the user agent.
  EXPECT_EQ(context.package.version.to_string(), "1.1.0");
}

TEST(ApplicationContext, the_built_context_gives_the_content_web_view_the_package_version_as_its_user_agent) {
  // The fixture starts the app on the test backend so that the main window's content web view
  // exists and its attributes can be read.
  AppFixture f(lumivane::config::build_application_context(lumivane::config::make_embedded_asset_table()));
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->attrs.user_agent, "LumivaneDesktop/1.1.0");
}

TEST(ContextThread, run_builds_the_context_on_a_named_8_mib_thread_and_lets_go_of_the_slot) {
  // What the body sees from inside the thread that run starts.
  struct Inside {
    // Each field is filled inside the thread and read only after build_context_on_thread has
    // returned the context.
    std::size_t stack_size = 0;
    std::string name;
    std::thread::id id;
    std::weak_ptr<lumivane::config::ContextSlot> slot;
  } inside;
  tk::ApplicationContext context = lumivane::lib::build_context_on_thread(
      [&inside](tk::EmbeddedAssetTable assets, std::shared_ptr<lumivane::config::ContextSlot> slot) {
        pthread_attr_t attr;
        // pthread_getattr_np is a GNU extension; if it fails, stack_size stays 0 and the check
        // below fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &inside.stack_size);
          pthread_attr_destroy(&attr);
        }
        // Linux limits thread names to 16 bytes including the NUL, which is why the expected name
        // is cut to 15 characters.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        inside.name = name;
        inside.id = std::this_thread::get_id();
        // Only a weak reference is kept, so it expires once both the thread and the caller drop
        // their shared slot.
        inside.slot = slot;
        lumivane::config::context_thread_main(std::move(assets), std::move(slot));
      });
  // 8388608 bytes is 8 MiB, 8 × 1024 × 1024.
  EXPECT_EQ(inside.stack_size, 8388608u);
  EXPECT_EQ(inside.name, "lumivane-contex") << "named for its role, as far as the kernel keeps";
  // The body must run on a thread other than the test's own.
  EXPECT_NE(inside.id, std::this_thread::get_id());
  EXPECT_TRUE(inside.slot.expired()) << "both sides let go of the result slot";
  ASSERT_EQ(context.config.windows.size(), 1u);
  ASSERT_NE(context.assets, nullptr);
  EXPECT_TRUE(context.assets->get("/index.html").has_value());
}

// A second put overwrites the first without error, and take returns the latest value.
TEST(ContextSlot, replaces_a_value_already_there) {
  lumivane::config::ContextSlot slot;
  tk::ApplicationContext first;
  first.config.identifier = "first";
  tk::ApplicationContext second;
  second.config.identifier = "second";
  slot.put(std::move(first));
  slot.put(std::move(second));
  auto taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->config.identifier, "second");
}

// The build step itself, run as the real program on pages of our own.
class EmbedAssetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at once from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("embed-asset-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the tool itself, without a shell; definitions are its
  // "PLACEHOLDER=value" arguments.
  int run_on(const std::string& html, const std::vector<std::string>& definitions = {}) {
    // The temporary stream is flushed and closed at the end of this statement, so the page is
    // complete on disk before the child starts.
    std::ofstream(dir_ / "page.html", std::ios::binary) << html;
    // The tool is called with the input page, the output source file, the namespace and the name
    // prefix, then any definitions.
    std::vector<std::string> args = {(std::filesystem::path(LUMIVANE_BINARY_DIR) / "src/embed_asset").string(),
                                     (dir_ / "page.html").string(), (dir_ / "out.cpp").string(), "test::ns", "PAGE"};
    args.insert(args.end(), definitions.begin(), definitions.end());
    std::vector<char*> argv;
    // The argv pointers point into args, which must stay alive and unchanged until execv has
    // copied them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child's output goes to /dev/null so that expected failures do not clutter the test
      // output.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal all give -1, which every test
    // reads as failure because it differs from 0.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::path dir_;
};

TEST_F(EmbedAssetTool, fails_unless_the_page_has_exactly_one_inline_script) {
  // The cases are no script, two inline scripts, a script with src and no body, and an unclosed
  // script tag.
  for (const char* page : {"<html><body>no script</body></html>",
                           "<html><script>a()</script><script>b()</script></html>",
                           "<html><script src=\"x.js\"></script></html>",
                           "<html><script>never closed</html>"}) {
    EXPECT_NE(run_on(page), 0) << page;
    // On refusal the tool must leave no output file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.cpp")) << page;
  }
}

TEST_F(EmbedAssetTool, writes_the_hash_of_the_exact_script_text) {
  ASSERT_GE(sodium_init(), 0);
  // The script holds "</scrip' + 't>" so that its own text never contains a closing tag, and only
  // the real "</script>" ends it.
  const std::string script = "\n  window.x = '</scrip' + 't>';\n";
  // The test expects the tool to skip the script inside the HTML comment and to match the
  // upper-case SCRIPT tag.
  ASSERT_EQ(run_on("<!-- <script>ignored</script> --><p><SCRIPT>" + script + "</script></p>"), 0);
  const std::string out = read_file(dir_ / "out.cpp");
  EXPECT_NE(out.find("PAGE_SCRIPT_HASH = \"" + script_hash_source(script) + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("namespace test::ns {"), std::string::npos);
}

TEST_F(EmbedAssetTool, fills_in_the_values_before_hashing_the_script) {
  ASSERT_GE(sodium_init(), 0);
  // The expected script is the filled text, so the hash must be taken after substitution, not over
  // the raw page.
  const std::string filled = "\n  var target = window.t || 'https://app.other.example:8443';\n";
  ASSERT_EQ(run_on("<p>__ORIGIN__</p><script>\n  var target = window.t || '__ORIGIN__';\n</script>",
                   {"__ORIGIN__=https://app.other.example:8443"}),
            0);
  const std::string out = read_file(dir_ / "out.cpp");
  EXPECT_NE(out.find("PAGE_SCRIPT_HASH = \"" + script_hash_source(filled) + "\""), std::string::npos) << out;
  // Both occurrences filled: the page's length is the filled length.
  const std::size_t size = std::string("<p>https://app.other.example:8443</p><script></script>").size() + filled.size();
  EXPECT_NE(out.find("PAGE_SIZE = " + std::to_string(size) + ";"), std::string::npos) << out;
}

TEST_F(EmbedAssetTool, refuses_a_missing_placeholder_or_a_value_that_could_leave_its_string) {
  const std::string page = "<script>var target = '__ORIGIN__';</script>";
  // In order, the cases are a placeholder absent from the page, a value with a quote, a value with
  // a closing script tag, an empty value, an empty name and a definition with no '='.
  for (const std::string definition :
       {"__ABSENT__=https://a.example", "__ORIGIN__=https://a.example';alert(1);'", "__ORIGIN__=https://a.example</script>",
        "__ORIGIN__=", "=https://a.example", "__ORIGIN__"}) {
    EXPECT_NE(run_on(page, {definition}), 0) << definition;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.cpp")) << definition;
  }
}

}  // namespace
