#pragma once

#include "core/auth/browser_sign_in.hpp"
#include "core/auth/oauth_settings.hpp"
#include "core/auth/token_store.hpp"
#include "core/engine/engine_worker.hpp"
#include "core/engine/event_channel.hpp"
#include "core/engine/project_registry.hpp"
#include "core/gitea/gitea_client.hpp"
#include "core/http/http_client.hpp"
#include "core/limits.hpp"
#include "daemon/api/repo_health_sources.hpp"
#include "daemon/api/task_list_json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace brindle::daemon {

// The service's shared state, made once at start-up and shared by every handler, the token check
// and the poller for the life of the process. Everything but the sign-in slot is fixed once made;
// the engine is reached only through its worker's queue, and what requests read without it (the
// task list, what repository health is read from) the engine publishes after every job.
struct AppState {
  std::string api_token; // never empty
  std::string user;      // the configured user
  std::string version;
  Limits limits; // BRINDLE_LIMITS, else the defaults
  OAuthSettings oauth_settings;
  std::shared_ptr<ConfigFile> config; // the configuration file the service was started with
  std::shared_ptr<EventChannel> event_tx;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<TokenStore> token_store;
  std::shared_ptr<EngineWorker> engine;
  // Where tasks of their own (the sign-in flow) run, and the pool for blocking calls that are not
  // engine work (token refreshes, Gitea lookups, file reads).
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;

  // The answer of GET /tasks, published by the engine's worker.
  std::shared_ptr<api::TaskListSnapshot> task_list = std::make_shared<api::TaskListSnapshot>();
  // What repository health is read from, published by the engine's worker.
  std::shared_ptr<api::RepoHealthSources> health_sources =
      std::make_shared<api::RepoHealthSources>();

  // The last sign-in started, running or ended; held only to swap it.
  std::mutex sign_in_mutex;
  std::shared_ptr<SignInTask> sign_in_task;
};

// A Gitea client with a token source of its own over the stored tokens, for a request that asks
// the server about the signed-in account: nothing about the account is kept between requests.
std::shared_ptr<GiteaClient> fresh_gitea_client(const AppState& state);

} // namespace brindle::daemon
