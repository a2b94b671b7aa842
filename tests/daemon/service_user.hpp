#pragma once

#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/gitea_stub.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

// One user of the stand-in with a brindled of their own: below `dir`, a profile folder, a HOME
// with git's configuration, and a clone of the project whose git and git-lfs act as that user;
// the service is configured for the project, signed in as the user, and started. The project must
// exist on the stand-in. Several users may share one stand-in, each with a folder of their own.
class ServiceUser {
public:
  ServiceUser(GiteaStub& stub, std::filesystem::path dir, const std::string& user,
              const std::string& project, ServiceConfig config = {});

  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& config_home() const { return config_home_; }
  ServiceProcess& service() { return *service_; }
  // Ends the service and starts it again on the same profile, with `env` added to its own.
  void restart(std::vector<std::pair<std::string, std::string>> env = {});
  // Ends the service, until start().
  void stop();
  void start(std::vector<std::pair<std::string, std::string>> env = {});

  // A request with the API token; fails the test when no answer comes within 30 s.
  Reply call(const std::string& method, const std::string& target,
             const std::optional<std::string>& body = std::nullopt);
  // A call that must answer 200; its JSON.
  nlohmann::json ok(const std::string& method, const std::string& target,
                    const std::optional<std::string>& body = std::nullopt);
  // A new task in the project; its id.
  std::string start_task(const std::string& name);
  // POST /tasks/{id}/{action} with these paths.
  Reply on_files(const std::string& id, const std::string& action,
                 const std::vector<std::string>& paths);
  // The task as GET /tasks answers it, or null.
  nlohmann::json task(const std::string& id);

private:
  std::filesystem::path config_home_;
  std::filesystem::path work_;
  std::string project_;
  std::optional<ServiceProcess> service_;
};

// The locks the stand-in holds for the repository, each as "path by owner", sorted.
std::vector<std::string> held_locks(GiteaStub& stub, const std::string& project);

} // namespace brindle::test
