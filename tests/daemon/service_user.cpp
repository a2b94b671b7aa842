#include "tests/daemon/service_user.hpp"

#include "tests/support/scratch.hpp"

#include <algorithm>
#include <stdexcept>

namespace brindle::test {

ServiceUser::ServiceUser(GiteaStub& stub, std::filesystem::path dir, const std::string& user,
                         const std::string& project, ServiceConfig config)
    : config_home_(dir / "config"), work_(dir / "work" / "game"), project_(project) {
  use_isolated_git_home(dir / "home"); // the service's HOME: ServiceProcess puts it beside config
  clone_from_stub(stub, project, work_, user);
  // These three fields replace whatever the caller's config held; its other fields are written as
  // given.
  config.server_url = stub.base_url();
  config.user = user;
  config.repos = {{project, work_}};
  write_service_config(config_home_, config);
  // The profile has its config and its sign-in before the service starts on it.
  sign_in_with_stub(stub, config_home_, user);
  service_.emplace(config_home_);
}

void ServiceUser::restart(std::vector<std::pair<std::string, std::string>> env) {
  stop();
  start(std::move(env));
}

void ServiceUser::stop() {
  service_.reset();
}

void ServiceUser::start(std::vector<std::pair<std::string, std::string>> env) {
  service_.emplace(config_home_, std::move(env));
}

Reply ServiceUser::call(const std::string& method, const std::string& target,
                        const std::optional<std::string>& body) {
  // Read anew for each request, as is the port, so calls after a restart reach the new process.
  std::vector<std::string> headers = {"Authorization: Bearer " + service_->token()};
  if (body)
    headers.emplace_back("Content-Type: application/json");
  return HttpConnection(service_->port())
      .exchange(request_text(method, target, headers, body), false, std::chrono::seconds(30));
}

nlohmann::json ServiceUser::ok(const std::string& method, const std::string& target,
                               const std::optional<std::string>& body) {
  auto reply = call(method, target, body);
  if (reply.status != 200)
    throw std::runtime_error(method + " " + target + " answered " + std::to_string(reply.status) +
                             ": " + reply.body);
  // An empty body is not valid JSON and would make parse() throw, so it is read as null.
  return nlohmann::json::parse(reply.body.empty() ? "null" : reply.body);
}

std::string ServiceUser::start_task(const std::string& name) {
  return ok("POST", "/tasks", nlohmann::json{{"repo", project_}, {"name", name}}.dump())["id"]
      .get<std::string>();
}

Reply ServiceUser::on_files(const std::string& id, const std::string& action,
                            const std::vector<std::string>& paths) {
  return call("POST", "/tasks/" + id + "/" + action, nlohmann::json{{"paths", paths}}.dump());
}

nlohmann::json ServiceUser::task(const std::string& id) {
  for (const auto& t : ok("GET", "/tasks"))
    if (t["id"] == id)
      return t;
  // Becomes a JSON null, which a caller can tell from a task.
  return nullptr;
}

std::vector<std::string> held_locks(GiteaStub& stub, const std::string& project) {
  std::vector<std::string> held;
  for (const auto& lock : stub.locks(project))
    held.push_back(lock["path"].get<std::string>() + " by " +
                   lock["owner"]["name"].get<std::string>());
  std::ranges::sort(held);
  return held;
}

} // namespace brindle::test
