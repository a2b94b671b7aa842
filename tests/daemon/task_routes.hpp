#pragma once

#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::test {

// The service over one project, alice/game, cloned from the stand-in into work(), with alice
// signed in. The .psd files are in Git LFS.
class TaskRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    set_up_project(dir_, stub_,
                   {{"art/hero.psd", "hero"},
                    {"art/tree.psd", "tree"},
                    {"art/rock.psd", "rock"},
                    {"README.md", "game"}});
    sign_in_with_stub(stub_, dir_ / "config");
    restart();
  }

  // The service started afresh, with `env` added to its environment; it keeps its token.
  void restart(std::vector<std::pair<std::string, std::string>> env = {}) {
    service_.reset();
    service_.emplace(dir_ / "config", std::move(env));
    auth_ = {"Authorization: Bearer " + service_->token(), "Content-Type: application/json"};
  }

  std::filesystem::path work() const { return dir_ / "work" / "game"; }

  Reply send(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt) {
    return http(service_->port(), method, target, auth_, body);
  }
  // A call that must succeed; its answer.
  nlohmann::json ok(const std::string& method, const std::string& target,
                    std::optional<std::string> body = std::nullopt) {
    auto reply = send(method, target, body);
    EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
    return nlohmann::json::parse(reply.body.empty() ? "null" : reply.body);
  }
  std::string branch() { return git(work(), {"rev-parse", "--abbrev-ref", "HEAD"}); }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceProcess> service_;
  std::vector<std::string> auth_;
};

} // namespace brindle::test
