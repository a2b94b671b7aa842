// Sign-in through the service against the Gitea stand-in, with a stand-in for the user's browser
// that approves at once (or never shows up).
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace brindle::test;
using nlohmann::json;

namespace {

// A browser for the service's launcher: `xdg-open URL` follows the authorize redirect to the
// callback, like a user who approves at once. With the file "away" beside it, it does nothing.
void install_browser(const std::filesystem::path& bin) {
  write_file(bin / "xdg-open", R"(#!/bin/sh
[ -e "$(dirname "$0")/away" ] && exit 0
curl -s -L --max-time 60 -o /dev/null "$1" &
)");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

class SignIn : public ::testing::Test {
protected:
  void SetUp() override {
    install_browser(dir_ / "bin");
    ServiceConfig config;
    config.server_url = stub_.base_url();
    write_service_config(dir_ / "config", config);
    service_.emplace(dir_ / "config",
                     std::vector<std::pair<std::string, std::string>>{
                         {"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}});
    auth_ = "Authorization: Bearer " + service_->token();
  }
  Reply call(const std::string& method, const std::string& target) {
    return http(service_->port(), method, target, {auth_});
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceProcess> service_;
  std::string auth_;
};

} // namespace

TEST_F(SignIn, ThroughTheBrowserThenStatusThenSignOut) {
  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":false,"user":null})");

  auto start = call("POST", "/auth/start");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, R"({"ok":true,"user":"alice"})");
  auto tokens = service_->state_dir() / "tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(tokens.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":true,"user":"alice"})");
  EXPECT_EQ(call("GET", "/repos/available").status, 200);

  EXPECT_EQ(call("POST", "/auth/signout").body, R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(tokens));
  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":false,"user":null})");
  EXPECT_EQ(call("POST", "/auth/signout").body, R"({"ok":true})"); // nothing left to delete
}

TEST_F(SignIn, ANewStartEndsTheWaitingOne) {
  write_file(dir_ / "bin" / "away", "");
  auto first = std::async(std::launch::async, [&] { return call("POST", "/auth/start"); });
  // The first flow now waits for a browser that never comes.
  if (first.wait_for(std::chrono::milliseconds(800)) != std::future_status::timeout) {
    auto early = first.get();
    FAIL() << "the first sign-in ended early: " << early.status << " " << early.body;
  }
  std::filesystem::remove(dir_ / "bin" / "away");

  auto second = call("POST", "/auth/start");
  auto ended = first.get();
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body, R"({"error":"authentication failed: sign-in was restarted"})");
  // The second flow got the callback port the first one let go of.
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ok":true,"user":"alice"})");
}

TEST_F(SignIn, WithNoBrowserTheStatusGivesTheAddressToOpenByHand) {
  write_file(dir_ / "bin" / "away", "");
  auto start = std::async(std::launch::async, [&] { return call("POST", "/auth/start"); });
  std::string url;
  ASSERT_TRUE(eventually([&] {
    auto status = json::parse(call("GET", "/auth/status").body);
    if (!status.contains("sign_in_url"))
      return false;
    url = status["sign_in_url"].get<std::string>();
    return true;
  }));
  EXPECT_TRUE(url.starts_with(stub_.base_url() + "/login/oauth/authorize?")) << url;
  EXPECT_NE(url.find("state="), std::string::npos) << url;

  // The user opens the address by hand: the sign-in ends as through the browser.
  ASSERT_EQ(url.find('\''), std::string::npos);
  ASSERT_EQ(std::system(("curl -s -L --max-time 60 -o /dev/null '" + url + "'").c_str()), 0);
  auto ended = start.get();
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, R"({"ok":true,"user":"alice"})");
  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":true,"user":"alice"})");
}

TEST_F(SignIn, SignOutThatCannotDeleteTheTokensSaysSo) {
  ASSERT_EQ(call("POST", "/auth/start").status, 200);
  // A folder in place of the token file: it cannot be deleted as a file.
  auto tokens = service_->state_dir() / "tokens.json";
  std::filesystem::remove(tokens);
  std::filesystem::create_directories(tokens / "inside");
  auto reply = call("POST", "/auth/signout");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_NE(reply.body.find(R"({"error":)"), std::string::npos);
}
