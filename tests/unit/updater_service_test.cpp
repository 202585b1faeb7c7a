// The toolkit's updater service: the update check and the download, against
// a loopback HTTPS server that only the test's own CA vouches for, with
// packages signed by the minisign tool.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "updater_fixture.hpp"

namespace {

using namespace updater_testing;

// The record built from the fixture's signature carries the served manifest's version, notes and
// package URL. The download must return the package bytes unchanged, and on failure the assertion
// prints the error message.
TEST_F(UpdaterServiceTest, a_newer_version_is_found_and_its_package_downloaded_and_verified) {
  auto record = record_for(signature_);
  EXPECT_EQ(record.version, "1.2.0");
  EXPECT_EQ(record.notes, "Corrections");
  EXPECT_EQ(record.download_url, server_->url("/pkg"));
  auto bytes = tk::download_update(record);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package_);
}

TEST_F(UpdaterServiceTest, a_legacy_signature_and_a_leading_v_are_accepted) {
  // The final true asks the test server's signer for the legacy signature form. The manifest's
  // "v1.2.0" must be reported as plain "1.2.0", so the leading v is dropped before the version is
  // kept.
  auto found = check(manifest("v1.2.0", server_->url("/pkg"), update_server::sign(keys_, dir_.path(), package_, true)));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");
  // The legacy signature must also verify at download time, not only pass the check.
  EXPECT_TRUE(tk::download_update(**found).ok());
}

TEST_F(UpdaterServiceTest, versions_not_greater_or_without_this_target_announce_nothing) {
  // None of these three versions counts as newer than the running one. Under semantic-version
  // precedence the pre-release 1.1.0-rc.1 sorts below 1.1.0, so it is refused too.
  EXPECT_FALSE(check(manifest("1.1.0", server_->url("/pkg"), signature_))->has_value());
  EXPECT_FALSE(check(manifest("1.0.9", server_->url("/pkg"), signature_))->has_value());
  EXPECT_FALSE(check(manifest("1.1.0-rc.1", server_->url("/pkg"), signature_))->has_value());
  // 2.0.0 would be newer, but its only package sits under another target key. With no entry for
  // this build's target, the check finds nothing instead of failing.
  json other = manifest("2.0.0", server_->url("/pkg"), signature_);
  other["packages"] = {{"windows-x86_64", {{"url", server_->url("/pkg")}, {"signature", signature_}}}};
  EXPECT_FALSE(check(other)->has_value());
}

TEST_F(UpdaterServiceTest, a_comparator_that_accepts_anything_takes_an_older_version) {
  // The comparator replaces the default newer-than test. It returns true for every version and
  // release pair, so even 0.9.0 counts as an update.
  auto found = check(manifest("0.9.0", server_->url("/pkg"), signature_),
                     [](const tk::Version&, const tk::Release&) { return true; });
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "0.9.0");
}

TEST_F(UpdaterServiceTest, unreadable_manifests_are_errors) {
  const std::string pkg = server_->url("/pkg");
  json no_version = manifest("1.2.0", pkg, signature_);
  no_version.erase("version");
  json no_packages = manifest("1.2.0", pkg, signature_);
  no_packages.erase("packages");
  json no_signature = manifest("1.2.0", pkg, signature_);
  // Package entries are keyed by tk::updater_target(), so erasing the signature under that key
  // removes the one this build reads.
  no_signature["packages"][std::string(tk::updater_target())].erase("signature");
  json bad_date = manifest("1.2.0", pkg, signature_);
  bad_date["published"] = "yesterday";
  // Each case pairs a served body with a fragment that the check's error message must contain.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"not JSON", "<html>updater</html>", "not JSON"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"no version", no_version.dump(), "no \"version\""},
      {"unparsable version", manifest("1.2", pkg, signature_).dump(), "no semantic version"},
      {"number as version", json{{"version", 12}, {"packages", json::object()}}.dump(), "not text"},
      {"no packages", no_packages.dump(), "no \"packages\""},
      {"no signature", no_signature.dump(), "no \"signature\""},
      {"bad date", bad_date.dump(), "RFC 3339"},
      {"plain http package", manifest("1.2.0", "http://127.0.0.1/pkg", signature_).dump(), "does not use https"},
      {"package is no URL", manifest("1.2.0", "pkg", signature_).dump(), "is no URL"},
      {"forged log line in the version", manifest("1.2\n[WARN] forged", pkg, signature_).dump(), "no semantic version"},
  };
  for (const auto& c : cases) {
    // The same path is re-routed for every case, so each check reads only that case's body.
    server_->route("/updater.json", {Route::Kind::Fixed, 200, c.body});
    auto builder = tk::new_update_check_builder(app());
    auto found = builder->build()->check();
    ASSERT_FALSE(found.ok()) << c.name;
    // Only a fragment is matched, so a message may add context around it. The whole message is
    // printed when the fragment is absent.
    EXPECT_NE(found.error().message.find(c.error), std::string::npos) << c.name << ": " << found.error().message;
    // Errors reach the log: nothing from the manifest may start a line there.
    EXPECT_EQ(found.error().message.find('\n'), std::string::npos) << c.name;
  }
}

// "published" is read by hand, left to right, up to a length cap.
struct PublishedDate {
  // Used as the test instance's name and when a failure prints the parameter.
  const char* name;
  std::string text;
  // Whether parse_manifest must accept the text.
  bool accepted;
};

// gtest prints a parameter through PrintTo. Printing only the name keeps failure output short,
// even for the 200000-digit case.
void PrintTo(const PublishedDate& c, std::ostream* out) { *out << c.name; }

class PublishedDateTest : public ::testing::TestWithParam<PublishedDate> {};

TEST_P(PublishedDateTest, is_accepted_only_as_an_rfc_3339_date_time) {
  const auto& c = GetParam();
  // parse_manifest is handed a placeholder signature and never verifies it, so only the date
  // decides whether the manifest is accepted.
  json m = manifest("1.2.0", "https://downloads.lumivane.example/pkg", "sig");
  m["published"] = c.text;
  auto entry = tk::parse_manifest(m.dump(), std::string(tk::updater_target()));
  // On refusal the message is printed, so an unexpected rejection shows its reason.
  EXPECT_EQ(entry.ok(), c.accepted) << (entry.ok() ? "accepted" : entry.error().message);
  if (entry.ok()) {
    // An accepted date is stored as written, so the lower-case and space forms come back
    // unchanged, not normalized.
    EXPECT_EQ(entry->release.published, c.text);
  }
}

// Worked bound: the 43-digit fraction makes a text of 20 + 43 + 1 = 64 characters and is accepted,
// while 44 digits make 65 and are refused, so the cap lies between them. Leap-year rules are
// checked: 2024 is a leap year, 2026 is not, and 1900 is a century not divisible by 400. A second
// of 60 passes, 61 does not. Offsets need a colon and an hour below 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishedDateTest,
    ::testing::Values(PublishedDate{"utc", "2026-12-01T10:00:00Z", true},
                      PublishedDate{"lower_case_t_and_z", "2026-12-01t10:00:00z", true},
                      PublishedDate{"space_for_t", "2026-12-01 10:00:00Z", true},
                      PublishedDate{"fraction_and_offset", "2026-12-01T10:00:00.123456789+05:30", true},
                      PublishedDate{"negative_offset", "2026-12-01T10:00:00-08:00", true},
                      PublishedDate{"leap_second", "2016-12-31T23:59:60Z", true},
                      PublishedDate{"leap_day", "2024-02-29T00:00:00Z", true},
                      PublishedDate{"fraction_up_to_the_cap", "2026-12-01T10:00:00." + std::string(43, '5') + "Z", true},
                      PublishedDate{"fraction_past_the_cap", "2026-12-01T10:00:00." + std::string(44, '5') + "Z", false},
                      PublishedDate{"fraction_of_200000_digits", "2026-12-01T10:00:00." + std::string(200000, '5') + "Z", false},
                      PublishedDate{"february_29_of_a_common_year", "2026-02-29T00:00:00Z", false},
                      PublishedDate{"february_29_of_1900", "1900-02-29T00:00:00Z", false},
                      PublishedDate{"april_31", "2026-04-31T00:00:00Z", false},
                      PublishedDate{"month_13", "2026-13-01T00:00:00Z", false},
                      PublishedDate{"day_0", "2026-12-00T00:00:00Z", false},
                      PublishedDate{"hour_24", "2026-12-01T24:00:00Z", false},
                      PublishedDate{"minute_60", "2026-12-01T10:60:00Z", false},
                      PublishedDate{"second_61", "2026-12-01T10:00:61Z", false},
                      PublishedDate{"offset_hour_24", "2026-12-01T10:00:00+24:00", false},
                      PublishedDate{"offset_without_colon", "2026-12-01T10:00:00+0530", false},
                      PublishedDate{"no_offset", "2026-12-01T10:00:00", false},
                      PublishedDate{"empty_fraction", "2026-12-01T10:00:00.Z", false},
                      PublishedDate{"date_only", "2026-12-01", false},
                      PublishedDate{"text_after_it", "2026-12-01T10:00:00Zjunk", false},
                      PublishedDate{"short_year", "226-12-01T10:00:00Z", false},
                      PublishedDate{"full_width_digits", "\uFF12\uFF10\uFF12\uFF16-12-01T10:00:00Z", false},
                      PublishedDate{"yesterday", "yesterday", false}),
    [](const ::testing::TestParamInfo<PublishedDate>& info) { return std::string(info.param.name); });

// Endpoints are tried in order: the 503 answer is passed over and the second endpoint's manifest
// decides.
TEST_F(UpdaterServiceTest, the_first_endpoint_that_answers_with_a_manifest_decides) {
  server_->route("/first.json", {Route::Kind::Fixed, 503, "busy"});
  server_->route("/second.json", {Route::Kind::Fixed, 200, manifest("1.3.0", server_->url("/pkg"), signature_).dump()});
  server_->route("/third.json", {Route::Kind::Fixed, 200, manifest("1.4.0", server_->url("/pkg"), signature_).dump()});
  json settings = {{"endpoints", {server_->url("/first.json"), server_->url("/second.json"), server_->url("/third.json")}},
                   {"pubkey", keys_.pubkey_setting()}};
  auto found = tk::new_update_check_builder(app(settings))->build()->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->version, "1.3.0");
  // Once an earlier endpoint has answered with a manifest, the third is never requested.
  EXPECT_EQ(server_->hits("/third.json"), 0);

  // Neither endpoint yields a manifest: the first answers 503 and the second path has no route, so
  // it answers 404.
  json none = {{"endpoints", {server_->url("/first.json"), server_->url("/missing.json")}}, {"pubkey", keys_.pubkey_setting()}};
  auto failed = tk::new_update_check_builder(app(none))->build()->check();
  ASSERT_FALSE(failed.ok());
  // The error names each endpoint's status, not only the last one's.
  EXPECT_NE(failed.error().message.find("status 503"), std::string::npos);
  EXPECT_NE(failed.error().message.find("status 404"), std::string::npos);
}

TEST_F(UpdaterServiceTest, a_server_that_the_system_store_does_not_trust_is_refused) {
  json settings = {{"endpoints", {server_->url("/updater.json")}}, {"pubkey", keys_.pubkey_setting()}};
  server_->route("/updater.json", {Route::Kind::Fixed, 200, manifest("1.2.0", server_->url("/pkg"), signature_).dump()});
  // The application is assembled by hand from a memory backend, the updater plugin, the settings
  // and a running version of 1.1.0, with nothing that adds the test's CA. The loopback certificate
  // must then fail verification, so the check errs although the manifest offers 1.2.0.
  auto backend = tk::testing::make_memory_backend();
  tk::AppBuilder builder(std::move(backend));
  ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::UpdaterService>()).ok());
  tk::ApplicationContext context;
  context.config.services["updater"] = settings;
  context.package.version = tk::Version::parse("1.1.0").value();
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built.ok());
  auto found = tk::new_update_check_builder(built->handle())->build()->check();
  // Only the failure is required; its message is not checked.
  EXPECT_FALSE(found.ok());
}

TEST_F(UpdaterServiceTest, endpoints_must_use_https_unless_insecure_transport_is_allowed) {
  // Each case gives an endpoint URL, whether insecure transport is allowed, and whether
  // set_update_endpoints must accept it.
  struct Case {
    const char* url;
    bool insecure;
    bool accepted;
  } cases[] = {
      {"https://downloads.lumivane.example/updater.json", false, true},
      {"http://downloads.lumivane.example/updater.json", false, false},
      {"http://downloads.lumivane.example/updater.json", true, true},
      {"ftp://downloads.lumivane.example/updater.json", true, false},
      {"file:///tmp/updater.json", true, false},
  };
  // https is always accepted and http only with insecure transport allowed. ftp and file are
  // refused even then.
  for (const auto& c : cases) {
    auto builder = tk::new_update_check_builder(app({}, c.insecure));
    auto url = tk::Url::parse(c.url);
    ASSERT_TRUE(url.ok());
    // set_update_endpoints consumes the builder as an rvalue, which is why each case starts from a
    // fresh builder.
    auto result = std::move(*builder).set_update_endpoints({*url});
    EXPECT_EQ(result.ok(), c.accepted) << c.url;
  }
  // A bare host with no scheme is refused even when insecure transport is allowed, and an empty
  // endpoint list is refused.
  EXPECT_FALSE(tk::validate_update_endpoints({"downloads.lumivane.example"}, true).ok());
  EXPECT_FALSE(tk::validate_update_endpoints({}, false).ok());
}

TEST_F(UpdaterServiceTest, packages_whose_signature_does_not_hold_are_refused) {
  // A second key pair under another name, for a signature that is well formed but names a
  // different key.
  auto other_keys = update_server::make_key_pair(dir_.path(), "other");
  std::string tampered_comment = signature_;
  // The 11 is the length of "timestamp:1". Altering the trusted comment must break the signature
  // that covers it.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  // Position of the second newline, which ends the signature line.
  const auto lines_end = signature_.find('\n', signature_.find('\n') + 1);
  // Drops the last 10 characters of the signature line and keeps the lines after it.
  std::string truncated = signature_.substr(0, lines_end - 10) + signature_.substr(lines_end);
  std::string not_base64 = signature_;
  // Overwrites three characters inside the signature line, 5 past its start, with characters
  // outside base64.
  not_base64.replace(signature_.find('\n') + 5, 3, "!!!");
  // The search starts at size - 2 to skip the final newline. It finds the newline before the last
  // line and replaces that line, the global signature, with a short "AAAA".
  std::string no_global = signature_.substr(0, signature_.rfind('\n', signature_.size() - 2) + 1) + "AAAA\n";
  // The served bytes are the package plus one space, so the package's valid signature must not
  // verify them.
  server_->route("/tampered", {Route::Kind::Fixed, 200, package_ + " "});
  // Only a signature that names the configured key is worth a download.
  struct Case {
    const char* name;
    std::string signature;
    std::string path;
    const char* error;
    // Whether the package is requested before the refusal.
    bool fetched;
  } cases[] = {
      {"tampered package", signature_, "/tampered", "does not verify", true},
      {"tampered trusted comment", tampered_comment, "/pkg", "trusted comment", true},
      {"another key", update_server::sign(other_keys, dir_.path(), package_), "/pkg", "expected key", false},
      {"truncated signature line", truncated, "/pkg", "malformed", false},
      {"signature line not base64", not_base64, "/pkg", "malformed", false},
      {"global signature malformed", no_global, "/pkg", "global signature is malformed", false},
      {"only two lines", signature_.substr(0, lines_end + 1), "/pkg", "not a minisign signature", false},
      {"a public key instead", lumivane::testing::read_file(keys_.public_file), "/pkg", "not a minisign signature", false},
      {"empty", "", "/pkg", "not a minisign signature", false},
  };
  // Only the tampered package and the tampered trusted comment are refused after their bytes
  // arrive; every other case is refused before any request. Hits are compared with a per-case
  // before value because several cases share /pkg.
  for (const auto& c : cases) {
    auto record = record_for(c.signature, c.path);
    const int before = server_->hits(c.path);
    auto bytes = tk::download_update(record);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    EXPECT_EQ(server_->hits(c.path) - before, c.fetched ? 1 : 0) << c.name;
  }
}

TEST_F(UpdaterServiceTest, a_package_is_held_once_while_it_downloads_and_verifies) {
#if defined(__SANITIZE_ADDRESS__)
  // Every TLS record's freed buffer stays resident in its quarantine.
  GTEST_SKIP() << "resident memory under AddressSanitizer says nothing of the program's own";
#endif
  // Peak memory, read from the kernel's high-water mark of this process.
  std::ofstream reset("/proc/self/clear_refs");
  // Writing "5" to clear_refs resets this process's peak resident size, which the skip message
  // below depends on. If the write or close fails, for example without procfs, the test skips.
  reset << "5";
  reset.close();
  if (!reset) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  // Reads a "Name:   value kB" line of /proc/self/status. std::stol skips the spaces after the
  // field name and stops at " kB", giving kibibytes; -1 means the field was absent.
  auto resident_kib = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1L;
  };
  // 48 << 20 is 50,331,648 bytes, that is 48 MiB.
  constexpr std::size_t kSize = std::size_t{48} << 20;
  // Raised so that the size limit lets this package through.
  max_package_bytes_ = kSize;
  server_->route("/large", {Route::Kind::Generated, 200, "", kSize});
  // The signature covers update_server::pattern(kSize), so the download verifies only if the
  // generated route serves exactly that pattern.
  auto record = record_for(update_server::sign(keys_, dir_.path(), update_server::pattern(kSize)), "/large");
  {
    // Reset again after signing, whose own allocations would otherwise set the peak before the
    // download starts.
    std::ofstream again("/proc/self/clear_refs");
    again << "5";
  }
  const long before = resident_kib("VmRSS:");
  auto bytes = tk::download_update(record);
  const long peak = resident_kib("VmHWM:");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  // Worked bound for the check below: kSize / 1024 is 49,152 KiB, and three halves of that is
  // 73,728 KiB. The rise from before to the peak must stay under that.
  ASSERT_EQ(bytes->size(), kSize);
  // Only the first 4096 bytes are compared, which keeps a 48 MiB comparison out of the measured
  // test.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data()), 4096), update_server::pattern(4096));
  // One package and some slack; a copy, or a buffer that grew by doubling,
  // would be twice that.
  EXPECT_LT(peak - before, static_cast<long>(kSize / 1024 * 3 / 2)) << "peak " << peak << " KiB, before " << before;
}

// Three failing downloads: a 404 answer, a body that stalls after its first bytes, and one that
// never ends. Each must fail with its own reason.
TEST_F(UpdaterServiceTest, downloads_that_fail_stall_or_never_end_are_errors) {
  server_->route("/gone", {Route::Kind::Fixed, 404, "gone"});
  server_->route("/stall", {Route::Kind::Stall, 200, "#!/bin/sh\n"});
  server_->route("/endless", {Route::Kind::Endless, 200, ""});
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/gone", "status 404"}, {"/stall", "stalled"}, {"/endless", "larger than"}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = tk::download_update(record_for(signature_, c.path));
    ASSERT_FALSE(bytes.ok()) << c.path;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.path << ": " << bytes.error().message;
    // The 20-second bound shows that a stall or an endless body is cut off by the downloader
    // itself instead of running on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.path;
  }
}

TEST_F(UpdaterServiceTest, the_builder_needs_endpoints_and_a_key) {
  // An empty endpoint array fails at build even with a key present.
  EXPECT_FALSE(tk::new_update_check_builder(app(json{{"endpoints", json::array()}, {"pubkey", "x"}}))->build().ok());
  // Endpoints without a "pubkey" also fail at build.
  EXPECT_FALSE(tk::new_update_check_builder(app(json{{"endpoints", {server_->url("/u")}}}))->build().ok());
  // "endpoints" must be an array, so a lone string is refused. A numeric "pubkey" is refused, and
  // the last line is the smallest settings object that parses.
  EXPECT_FALSE(tk::parse_updater_settings(json{{"endpoints", "https://one"}}).ok());
  EXPECT_FALSE(tk::parse_updater_settings(json{{"pubkey", 3}}).ok());
  EXPECT_TRUE(tk::parse_updater_settings(json{{"endpoints", {"https://one"}}, {"pubkey", "k"}}).ok());
}

}  // namespace
