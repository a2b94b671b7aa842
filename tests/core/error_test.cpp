/*
 * Pins what callers see of a CoreError: its display text, its HTTP status and its debug form, then
 * how Result carries either a value or such an error. Most kinds run through one table; errors
 * made from errno have their own test because their text comes from the system.
 */
#include "core/error.hpp"
#include "core/result.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using brindle::CoreError;

TEST(CoreError, DisplayTextAndStatusPerKind) {
  struct Case {
    CoreError error;
    std::string display;
    int status;
  };
  // The text given to a factory is passed on unchanged: the Gitea body keeps its leading space and
  // newline, and an empty auth text still leaves the space after the colon. A 404 from Gitea
  // becomes 502, since the status describes our answer, not the upstream one.
  const Case cases[] = {
      {CoreError::locked_by_other("art/hero.psd", "bob"), "'art/hero.psd' is locked by bob", 409},
      {CoreError::auth(""), "authentication failed: ", 401},
      {CoreError::gitea_api(404, " {\"message\":\"Not Found\"}\n"),
       "gitea api error 404:  {\"message\":\"Not Found\"}\n", 502},
      {CoreError::git("exit 128"), "git command failed: exit 128", 500},
      {CoreError::lfs("lock failed"), "git-lfs command failed: lock failed", 500},
      {CoreError::config("missing field `user`"), "config error: missing field `user`", 400},
      {CoreError::not_found("repo team/game"), "not found: repo team/game", 404},
      {CoreError::json("expected value at line 1 column 1"), "expected value at line 1 column 1",
       500},
      {CoreError::http("connection refused"), "connection refused", 500},
      {CoreError::conflict("The task is Merged."), "The task is Merged.", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.http_status(), c.status) << c.display;
  }
}

TEST(CoreError, OsErrorsCarryTheSystemTextAndNumber) {
  auto e = CoreError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), CoreError::Kind::Io);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_TRUE(e.causes().empty());
}

TEST(CoreError, DiagnosticNamesTheVariantAndFields) {
  // Text fields are quoted, numbers are not.
  EXPECT_EQ(CoreError::gitea_api(500, "boom").diagnostic(),
            "GiteaApi { status: 500, body: \"boom\" }");
  EXPECT_EQ(CoreError::git("x").diagnostic(), "Git(\"x\")");
}

TEST(Result, CarriesValueOrError) {
  brindle::Result<std::string> good = std::string("main");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "main");
  brindle::Result<std::string> bad = CoreError::not_found("task x");
  // Stops the test here on a value, so that error() is not read from a good Result.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "not found: task x");
  EXPECT_EQ(bad.value_or("none"), "none");
  // A default-built Result<void> means success.
  brindle::Result<void> done;
  EXPECT_TRUE(done.ok());
  brindle::Result<void> failed = CoreError::config("x");
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Config);
}
