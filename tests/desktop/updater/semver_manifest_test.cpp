/*
 * Checks the two parsers an update decision rests on: version strings with their ordering, and the
 * JSON manifest that names a version and a package per platform. The manifest's version goes
 * through the same kind of parsing, so a leading "v" is gone when it is printed again.
 */
#include "desktop/updater/release_manifest.hpp"
#include "desktop/updater/semver.hpp"

#include <gtest/gtest.h>

using namespace brindle::desktop;

TEST(SemVer, OrdersVersionsByPrecedence) {
  // Each version is lower than the next one.
  const char* ascending[] = {"0.2.4",        "v0.2.5-alpha",  "0.2.5-alpha.1", "0.2.5-alpha.beta",
                             "0.2.5-beta.2", "0.2.5-beta.11", "0.2.5-rc.1",    "0.2.5",
                             "0.2.10",       "0.10.0",        "1.0.0",         "10.0.0"};
  // Compares neighbours in both directions, which also shows that swapping the arguments flips the
  // sign. The pairs beta.2 with beta.11 and 0.2.5 with 0.2.10 would fail if numbers were compared
  // as text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata has no part in the ordering, yet to_string() keeps it.
  EXPECT_EQ(compare_semver(*parse_semver("v1.2.3+build.7"), *parse_semver("1.2.3")), 0);
  EXPECT_EQ(parse_semver("v1.0.0-rc.1+b.2")->to_string(), "1.0.0-rc.1+b.2");
}

TEST(SemVer, RejectsMalformedVersions) {
  // Besides missing parts, this covers leading zeros, an upper-case V and surrounding spaces, none
  // of which is quietly corrected.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b",
                          "1.2.3-01", "1.2.3+", "V1.2.3", " 1.2.3", "1.2.3 "})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseManifest, ReadsVersionNotesAndPlatforms) {
  auto m = parse_release_manifest(R"({"version": "v1.0.0", "notes": "Fixes", "pub_date":
    "2026-01-02T03:04:05Z", "platforms": {"linux-x86_64": {"url": "https://x/p", "signature": "c2ln"},
    "windows-x86_64": {"url": "https://x/w", "signature": "d2lu"}}})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version.to_string(), "1.0.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://x/p");
  EXPECT_EQ(m->platforms.at("windows-x86_64").signature, "d2lu");
}

TEST(ReleaseManifest, RefusesMalformedManifests) {
  // The last manifest has a platform entry with a url but no signature, and that alone is enough
  // to refuse it.
  for (const char* bad : {"", "[]", R"({"platforms": {}})", R"({"version": 1, "platforms": {}})",
                          R"({"version": "one", "platforms": {}})", R"({"version": "1.0.0"})",
                          R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})"})
    EXPECT_FALSE(parse_release_manifest(bad)) << bad;
}
