#include "daemon/service.hpp"

#include "core/auth/api_token.hpp"
#include "core/auth/file_token_store.hpp"
#include "core/auth/oauth_token_source.hpp"
#include "core/engine/engine_worker.hpp"
#include "core/engine/project_registry.hpp"
#include "core/gitea/gitea_client.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/model/config.hpp"
#include "core/model/task_store.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/platform/fd_io_posix.hpp"
#include "core/platform/process.hpp"
#include "core/platform/read_file.hpp"
#include "core/platform/state_dir.hpp"
#include "core/platform/state_lock.hpp"
#include "core/util/text.hpp"
#include "daemon/api/server.hpp"
#include "daemon/api_token.hpp"
#include "daemon/app_state.hpp"
#include "daemon/log_sink.hpp"
#include "daemon/startup_report.hpp"
#include "daemon/stop_signals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brindle::daemon {

namespace {

namespace asio = boost::asio;

constexpr std::string_view service_version = BRINDLE_VERSION;

// A failure the service cannot go on from and that no configuration causes.
struct FatalError {
  std::string message;
};

void write_stderr(std::string_view text) {
  // Nothing is left to tell a failure to.
  (void)platform::write_all(2, text);
}

std::filesystem::path config_path(const std::filesystem::path& state) {
  // A value that is not UTF-8 is ignored, as if unset.
  if (const char* value = std::getenv("BRINDLE_CONFIG"); value && is_valid_utf8(value))
    return std::filesystem::path(value);
  return state / "config.toml";
}

// Started with standard input, output or error closed, the service's first files would take
// their numbers: console lines would land in the log file or a socket, and children would be
// handed the service's own descriptors as theirs. /dev/null takes any that is closed.
void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      (void)::open("/dev/null", O_RDWR); // the lowest free number: this one
}

// Each local connection holds a descriptor, and the usual soft limit of 1,024 would let a few
// hundred idle ones starve the rest of the service; the hard limit is ours to take.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// What a start refused over a state file says: the file and what was being done with it, unless
// the error already names the file.
StartupError naming(const std::filesystem::path& file, std::string_view doing,
                    const CoreError& error) {
  if (error.display().find(file.string()) != std::string::npos)
    return StartupError::from(error);
  return StartupError::with_context(fmt::format("{} {}", doing, file.string()), error);
}

// The refusal of a second service on a state folder in use, with what the first one's lock file
// says of it.
StartupError state_dir_in_use(const std::filesystem::path& dir,
                              const platform::StateLockHolder& holder) {
  std::string cause;
  if (holder.address)
    cause = fmt::format("a running brindled listens on {}", *holder.address);
  else
    cause = "a running brindled is starting or has not said where it listens";
  if (holder.pid)
    cause += fmt::format(" (pid {})", *holder.pid);
  return {fmt::format("state dir {} is in use by another brindled", dir.string()), {cause}};
}

// Everything the running service holds for the life of the process.
struct Running {
  // Held until the process ends, by whatever means.
  std::optional<platform::StateLock> state_lock;
  std::shared_ptr<ServiceLog> log;
  std::shared_ptr<AppState> state;
  std::jthread poller;
};

// A stop asked for by a stop signal: nothing the service started may go on without it (a push
// landing once it is gone), so every child is ended first, and the log says what was cut short.
[[noreturn]] void stop_service(int signal, const Running& running) {
  constexpr std::string_view target = "brindled";
  log::warn(target, "stopping", {log::display("signal", signal_name(signal))});
  if (auto job = running.state->engine->running_job())
    log::warn(target, "operation cut short", {log::text("operation", *job)});
  for (const auto& command : platform::end_all_children(std::chrono::seconds(1)))
    log::info(target, "child process ended", {log::text("cmd", command)});
  running.log->shutdown(std::chrono::seconds(1));
  die_by_signal(signal);
}

// The start-up sequence, in its fixed order. On success the listener is bound and the INFO line
// written; the caller serves.
std::variant<asio::ip::tcp::acceptor, StartupError>
start(asio::io_context& io, asio::thread_pool& blocking, Running& running) {
  // The state folder, private to the user.
  auto state_dir = platform::state_dir();
  if (auto made = platform::create_state_dir(state_dir); !made)
    return StartupError::with_context("creating state dir " + state_dir.string(), made.error());

  // One service per state folder, before anything in it is written or removed: two would each
  // save their own tasks over the other's.
  auto lock_file = state_dir / "brindled.lock";
  auto locked = platform::StateLock::take(lock_file);
  if (!locked)
    return naming(lock_file, "locking", locked.error());
  if (auto* holder = std::get_if<platform::StateLockHolder>(&*locked))
    return state_dir_in_use(state_dir, *holder);
  running.state_lock.emplace(std::get<platform::StateLock>(std::move(*locked)));

  // The limits are read now for the log's size; unusable ones are reported after the
  // configuration, the log then rotating at the default size.
  auto limits = limits_from_env(std::getenv("BRINDLE_LIMITS"));

  // The log, from here on.
  try {
    ServiceLog::Options options;
    options.filter = LogFilter::from_env(std::getenv("BRINDLE_LOG"));
    options.colour = ServiceLog::colour_from_env(std::getenv("NO_COLOR"));
    options.rotate_bytes = limits ? limits->log_rotate_bytes : Limits{}.log_rotate_bytes;
    running.log = std::make_shared<ServiceLog>(state_dir / "brindled.log", std::move(options));
  } catch (const std::exception& e) {
    throw FatalError{fmt::format("initializing rolling file appender failed: {}", e.what())};
  }
  log::set_sink(running.log);

  // The configuration.
  auto config_file = config_path(state_dir);

  // Saves cut short by a crash or kill leave their temporary files behind; ours go, nothing else.
  // No other service writes here (the state folder's lock), so none of them is being written.
  for (const char* name : {"config.toml", "tasks.json", "tokens.json", "api-token", "seal.key"})
    platform::remove_leftover_temp_files(state_dir / name);
  platform::remove_leftover_temp_files(config_file);

  auto text = platform::read_file(config_file, max_config_bytes);
  if (!text)
    return StartupError::with_context("reading config " + config_file.string(), text.error());
  if (!is_valid_utf8(*text))
    return StartupError{"reading config " + config_file.string(),
                        {"stream did not contain valid UTF-8"}};
  auto config = parse_config(*text);
  if (!config)
    return StartupError::from(config.error());
  if (!limits)
    return StartupError::from(limits.error());

  // Read later, when the local API asks; a file that could never be read is refused now, as
  // tasks.json is.
  auto tokens_file = state_dir / "tokens.json";
  if (auto usable = platform::check_state_file(tokens_file, FileTokenStore::max_file_bytes);
      !usable)
    return naming(tokens_file, "checking tokens", usable.error());

  // The server adapters; none of them talks to the server yet.
  auto http_client = std::make_shared<HttpClient>(*limits);
  auto oauth_settings = new_oauth_settings(config->server_url);
  auto token_store = std::make_shared<FileTokenStore>(tokens_file);
  auto token_source = std::make_shared<OAuthTokenSource>(oauth_settings, http_client, token_store);
  auto gitea = new_gitea_client(config->server_url, token_source, http_client);

  // The tasks and the engine with the configured repositories, in file order.
  auto tasks_file = state_dir / "tasks.json";
  auto store = load_task_store(tasks_file);
  if (!store)
    return naming(tasks_file, "loading tasks", store.error());
  Engine engine(config->user, gitea, std::move(*store), config->server_url);
  for (const auto& repo : config->repos)
    engine.register_repo(make_repo_entry(repo, *limits));

  // The API token, published for the desktop.
  auto token_file = state_dir / "api-token";
  if (auto usable = platform::check_state_file(token_file, max_api_token_file_bytes); !usable)
    return naming(token_file, "reading api token", usable.error());
  auto token = load_or_create_api_token(token_file);
  if (!token)
    return naming(token_file, "writing api token", token.error());

  auto events = std::make_shared<EventChannel>(EventChannel::default_capacity);
  auto state = std::make_shared<AppState>();
  state->api_token = std::move(*token);
  state->user = config->user;
  state->version = std::string(service_version);
  state->limits = *limits;
  state->oauth_settings = oauth_settings;
  state->config = std::make_shared<ConfigFile>(config_file);
  state->event_tx = events;
  state->http_client = http_client;
  state->token_store = token_store;
  auto publish = [task_list = state->task_list,
                  health_sources = state->health_sources](const Engine& e) {
    task_list->refresh(e.store(), e.server_view());
    health_sources->refresh(e);
  };
  state->engine = std::make_shared<EngineWorker>(std::move(engine), std::move(publish));
  state->io = io.get_executor();
  state->blocking = blocking.get_executor();
  running.state = state;

  // The poller runs from here on, before the listener exists.
  running.poller = spawn_poller(state->engine, events, config->poll_interval_secs);

  auto listener = api::bind_listener(io, config->bind);
  if (auto* failure = std::get_if<std::string>(&listener))
    return StartupError{"binding " + config->bind, {*failure}};
  // For a second start to say where this one serves; without it, it says less, nothing more.
  (void)running.state_lock->record_address(config->bind);

  log::info("brindled", fmt::format("brindle daemon v{} listening on {} (token at {})",
                                    service_version, config->bind, token_file.string()));
  return std::get<asio::ip::tcp::acceptor>(std::move(listener));
}

} // namespace

int service_main() {
  fill_standard_descriptors();
  // Taken by a thread of ours once the service is up; until then they wait.
  block_stop_signals();
  // The desktop that holds our output pipes may quit before us: a write to a pipe without a
  // reader must fail, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // A few malloc arenas suffice for a service that mostly waits; one per thread would keep
  // memory that idle threads never give back.
  mallopt(M_ARENA_MAX, 4);
  raise_open_file_limit();

  Running running;
  try {
    // The local API has one client, the page. A thread per core spent much of each request
    // handing work between threads (futex calls, wake-ups); one thread alone stalls every
    // connection whenever the system puts it aside, and writes large answers one after another.
    // Two serve it best. The engine's worker, the poller, the blocking pool and the log writer
    // keep threads of their own, so nothing that blocks runs on these.
    constexpr int io_threads = 2;
    asio::io_context io(io_threads);
    asio::thread_pool blocking(std::max(4u, std::thread::hardware_concurrency()));

    auto started = start(io, blocking, running);
    if (auto* failure = std::get_if<StartupError>(&started)) {
      if (running.log)
        running.log->shutdown(std::chrono::seconds(1));
      write_stderr(format_startup_report(*failure));
      // The poller may be in the middle of a pass: leave without waiting for it.
      std::_Exit(1);
    }

    watch_stop_signals([&running](int signal) { stop_service(signal, running); });
    // Reading tasks.json and the configuration left freed memory behind; give it back before
    // the service settles into waiting.
    malloc_trim(0);
    asio::co_spawn(io,
                   api::accept_connections(std::get<asio::ip::tcp::acceptor>(std::move(started)),
                                           running.state),
                   asio::detached);
    std::vector<std::jthread> others;
    for (int i = 1; i < io_threads; ++i)
      others.emplace_back([&io] { io.run(); });
    io.run();
  } catch (const FatalError& e) {
    write_stderr("brindled: " + e.message + "\n");
    std::_Exit(101);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("brindled: fatal: {}\n", e.what()));
    std::_Exit(101);
  }
  return 0;
}

} // namespace brindle::daemon
