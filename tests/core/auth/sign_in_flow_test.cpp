// The browser sign-in end to end: the real loopback listener on 127.0.0.1:48711, xdg-open with a
// scripted browser, and the Gitea stand-in or a canned token endpoint.
#include "core/auth/browser_sign_in.hpp"
#include "core/auth/file_token_store.hpp"
#include "core/auth/oauth_token_source.hpp"
#include "core/auth/pkce.hpp"
#include "core/gitea/gitea_client.hpp"

#include "tests/core/auth/folder_seal.hpp"
#include "tests/support/canned_http_server.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scratch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace brindle;
using namespace std::chrono_literals;
using brindle::test::CannedHttpServer;
using brindle::test::CannedRequest;
using brindle::test::CannedResponse;
using brindle::test::http_request;
using brindle::test::LogCapture;
using brindle::test::seal_in;
using brindle::test::TempDir;
namespace asio = boost::asio;

namespace {

// The listener and the redirect address expected below both use this one number, so only one flow
// on the machine can hold it at a time. Each test must therefore end its flow before the next one
// starts.
constexpr int callback_port = 48711;

// The service's runtime in small: one I/O thread and a pool for blocking work.
struct Runtime {
  // Members are built in the order declared, and the lambda in `thread` uses `io` at once. The
  // thread therefore has to stay last, after everything its handlers may touch.
  asio::io_context io;
  // Without the guard, `io.run()` would return as soon as it found nothing to do, which could be
  // before the first `start`. Flows started later would then never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  std::thread thread{[this] { io.run(); }};

  // Stopping the context makes `run()` return even if a flow is still waiting, so a test that
  // leaves early does not hang here. The thread must be joined before its member is destroyed,
  // since destroying a joinable `std::thread` terminates the process. The pool is joined last and
  // lets the work it has already been given finish.
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
    blocking.join();
  }

  std::shared_ptr<SignInTask> start(OAuthSettings settings, std::shared_ptr<TokenStore> store,
                                    SignInOptions options = {}) {
    return SignInTask::start(io.get_executor(), std::move(settings), std::make_shared<HttpClient>(),
                             std::move(store), blocking.get_executor(), options);
  }

  // Runs the task's `wait()` on the I/O thread and blocks the caller on a future. Call it from the
  // test's thread only: on the I/O thread it would block the very thread that has to complete the
  // future.
  SignInOutcome outcome_of(const std::shared_ptr<SignInTask>& task) {
    auto end = asio::co_spawn(io, task->wait(), asio::use_future);
    // A flow that hangs becomes a failed test instead of a stuck run. The future comes from a
    // promise and not from `std::async`, so dropping it on the throw does not block.
    if (end.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("the sign-in did not end");
    // An exception that leaves the coroutine is rethrown here, in the test's own thread.
    return end.get();
  }
};

// The scripted browser, through the environment exactly as xdg-open finds a user's browser.
struct Browser {
  TempDir dir;

  // With a desktop or display variable set, xdg-open may choose an opener other than `BROWSER`, so
  // those are cleared. The changes hold for the whole process and are not undone; the next
  // `Browser` overwrites them. Build it before the `Runtime`, because changing the environment
  // while another thread reads it is a data race. With `follow` off, the tests make the callback
  // request themselves.
  explicit Browser(bool follow) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "http_proxy",
                             "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    ::setenv("BROWSER", BRINDLE_SOURCE_DIR "/tests/support/test-browser", 1);
    ::setenv("TEST_BROWSER_DIR", dir.path().c_str(), 1);
    ::setenv("TEST_BROWSER_FOLLOW", follow ? "1" : "0", 1);
  }

  // Polls for a file in `dir`, 200 times at 50 ms, so it gives up after about 10 s. The browser is
  // a separate process, and its file is the only sign that it has run.
  std::string wait_for(const char* name) const {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(dir / name))
        return brindle::test::read_file(dir / name);
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error(std::string("the browser never wrote ") + name);
  }
  // The authorize URL; once it is there, the listener is bound. Taken away for the next flow.
  std::string url() const {
    auto text = wait_for("url");
    // If the file stayed, a second flow with the same `Browser` would be handed the first flow's
    // address and its old state. It also means that a second call for the same flow finds nothing
    // and throws after the polling limit, so keep the returned string if more than one value is
    // needed.
    std::filesystem::remove(dir / "url");
    return text;
  }
  std::string page() const { return wait_for("page"); }
};

// Returns the value as it stands in the address, still percent-encoded. The key must be followed
// directly by `=`, so `code_challenge` does not match `code_challenge_method=`. It goes into the
// pattern unescaped and must hold no regex characters.
std::string query_value(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&#]*)")))
    throw std::runtime_error("no " + key + " in " + url);
  return m[1];
}

// A client of the callback port that connects and never says anything.
struct SilentClient {
  int fd = brindle::test::connect_loopback(callback_port);
  SilentClient() = default;
  ~SilentClient() { ::close(fd); }
  // A copy would close the same descriptor twice, and the second close could hit a descriptor
  // opened since. `std::vector<SilentClient>(20)` still works, as it constructs its elements in
  // place.
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
};

// Tries to bind the port itself and lets go of it again. `SO_REUSEADDR` keeps finished connections
// in TIME_WAIT from counting as use, while on Linux a socket that is still listening makes the
// bind fail.
bool port_is_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(callback_port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Remembers what the flow handed over, so the file can be compared with it.
struct RecordingStore : FileTokenStore {
  using FileTokenStore::FileTokenStore;
  // Records before writing, so a save that then fails is remembered too.
  Result<void> save_tokens(const StoredTokens& tokens) override {
    saved.push_back(tokens);
    return FileTokenStore::save_tokens(tokens);
  }
  std::vector<StoredTokens> saved;
};

// What most flows here run among: the scripted browser, a token file in a folder of its own, and
// the runtime, which is taken down first.
struct Flow {
  // The tests unpack this struct by position, so the order of its members also decides what the
  // names in their structured bindings refer to. The environment is set here before `runtime`
  // starts its thread.
  Browser browser{/*follow=*/false};
  TempDir state;
  // The initialiser uses `state`, which therefore has to be declared above it.
  std::shared_ptr<FileTokenStore> store =
      std::make_shared<FileTokenStore>(state / "tokens.json", seal_in(state.path()));
  Runtime runtime;
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A token endpoint that issues tokens for any code.
CannedResponse issue_tokens(const CannedRequest&) {
  return CannedResponse(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3600})");
}

} // namespace

// The only test with `follow` on: the scripted browser makes the trip to the server and back, and
// the test sends no callback of its own.
TEST(SignInFlow, SignsInThroughTheBrowserAgainstTheServer) {
  brindle::test::GiteaStub stub;
  Browser browser(/*follow=*/true);
  TempDir state;
  auto store = std::make_shared<RecordingStore>(state / "tokens.json", seal_in(state.path()));
  Runtime runtime;
  // The added slash must not show up twice: the authorize address checked at the end has a single
  // one after the host and port.
  auto settings = new_oauth_settings(stub.base_url() + "/");

  LogCapture log;
  auto outcome = runtime.outcome_of(runtime.start(settings, store));
  ASSERT_EQ(outcome.kind, SignInOutcome::Kind::Succeeded) << outcome.message;
  // `page()` polls, because the browser process may write its file later than the outcome reaches
  // the test.
  EXPECT_TRUE(has(browser.page(), sign_in_success_message));
  auto events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, log::Level::Info);
  EXPECT_EQ(events.back().target, "brindled::auth_flow");
  EXPECT_EQ(events.back().message, "OAuth login complete; tokens stored in keyring");

  // Sealed on disk, and a later run reads back exactly what was saved.
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_TRUE(platform::UserSeal::is_sealed(brindle::test::read_file(state / "tokens.json")));
  // A second store object on the same file and seal folder, so the tokens have to come from disk
  // and not from the memory of the first.
  auto reloaded = FileTokenStore(state / "tokens.json", seal_in(state.path())).load_tokens();
  EXPECT_EQ(reloaded, store->saved[0]);
  EXPECT_FALSE(reloaded->refresh_token.empty());

  // The tokens are the server's own: the REST API accepts them.
  auto http = std::make_shared<HttpClient>();
  auto tokens = std::make_shared<OAuthTokenSource>(settings, http, store);
  auto user = GiteaClient(stub.base_url(), tokens, http).current_user();
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->login, "alice");

  auto authorize = browser.url();
  EXPECT_TRUE(authorize.starts_with(stub.base_url() + "/login/oauth/authorize?response_type=code&"))
      << authorize;
  EXPECT_TRUE(port_is_free());
}

TEST(SignInFlow, OtherRequestsAreNotFoundAndACallbackWithTheStateEndsTheWait) {
  Flow flow;
  auto& [browser, state, store, runtime] = flow;
  // The flow is to end before any token exchange, so nothing has to answer at this address. A
  // connection error in the outcome would show that an exchange was tried.
  auto settings = new_oauth_settings("http://127.0.0.1:1");

  auto task = runtime.start(settings, store);
  auto expected_state = query_value(browser.url(), "state");
  auto favicon = http_request(callback_port, "GET", "/favicon.ico");
  EXPECT_EQ(favicon.status, 200);
  EXPECT_TRUE(has(favicon.body, "<p style=\"color:#9aa\">Not found.</p>"));
  // The right state without a code does end the wait, and a POST counts as well as a GET. The
  // browser gets the mismatch page, with status 200 and not the 400 of a wrong state, while the
  // outcome names the missing code.
  auto no_code = http_request(callback_port, "POST", "/callback?state=" + expected_state);
  EXPECT_EQ(no_code.status, 200);
  EXPECT_TRUE(has(no_code.body, sign_in_state_mismatch_message));
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Failed);
  EXPECT_EQ(outcome.message, "authorization code missing from callback");
  EXPECT_TRUE(port_is_free());
  EXPECT_FALSE(std::filesystem::exists(state / "tokens.json"));
}

TEST(SignInFlow, NeitherAWrongStateNorSilentConnectionsEndOrHoldUpTheWait) {
  CannedHttpServer server(issue_tokens);
  Flow flow;
  auto& [browser, state, store, runtime] = flow;
  auto settings = new_oauth_settings(server.base_url());
  // A connection that never sends its request is closed after the read limit; requests from
  // anyone but the browser on its way back are refused, and the flow waits on.
  auto task = runtime.start(settings, store, {.callback_read = 300ms});
  auto expected_state = query_value(browser.url(), "state");
  // Connected before the refused requests, so they have to be answered while this connection is
  // still open and unread.
  SilentClient silent;
  // The first target is the right state with one character added, which a comparison of the
  // beginning alone would accept. The other two carry no state, one of them with a code.
  for (const std::string& target : std::vector<std::string>{
           "/callback?code=c&state=" + expected_state + "x", "/callback", "/callback?code=c"}) {
    auto refused = http_request(callback_port, "GET", target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_TRUE(has(refused.body, sign_in_state_mismatch_message)) << target;
  }
  char byte;
  timeval limit{3, 0};
  ::setsockopt(silent.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto started = std::chrono::steady_clock::now();
  // `recv` gives 0 only when the other side has closed the connection; running into the 3 s socket
  // limit would give -1. The elapsed time, below 2500 ms, confirms that the 300 ms read limit
  // closed it.
  EXPECT_EQ(::recv(silent.fd, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(task->outcome());
  task->abort();
  // Waiting for the aborted outcome matters beyond the check: the next flow needs the port that
  // this one held.
  EXPECT_EQ(runtime.outcome_of(task).kind, SignInOutcome::Kind::Aborted);

  // Connections that stay silent, more of them than are read at once, do not keep the browser
  // out while they are within their (here long) read limit.
  task = runtime.start(settings, store, {.callback_read = 60s});
  // The second flow has an address of its own, so the state has to be read again.
  expected_state = query_value(browser.url(), "state");
  // With a read limit of 60 s, none of these is expected to time out before the callback below is
  // sent. The callback must get through while all 20 are open.
  std::vector<SilentClient> idle(20);
  auto page = http_request(callback_port, "GET", "/callback?code=c&state=" + expected_state);
  EXPECT_TRUE(has(page.body, sign_in_success_message));
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Succeeded) << outcome.message;
  EXPECT_EQ(store->load_tokens()->access_token, "a1");
  EXPECT_TRUE(port_is_free());
}

TEST(SignInFlow, TheBrowsersReturnIsReadHoweverItsHeaderArrives) {
  CannedHttpServer server(issue_tokens);
  Flow flow;
  auto& [browser, state, store, runtime] = flow;
  auto task = runtime.start(new_oauth_settings(server.base_url()), store);
  auto expected_state = query_value(browser.url(), "state");

  // Sends `pieces` one by one, then reads the answer to its end.
  auto exchange = [](const std::vector<std::string>& pieces) {
    int fd = brindle::test::connect_loopback(callback_port);
    for (const auto& piece : pieces) {
      // `MSG_NOSIGNAL` turns a write to a closed connection into a failed expectation; otherwise
      // SIGPIPE would end the whole test process.
      EXPECT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()));
      // The pause makes it likely that each piece arrives in a read of its own instead of being
      // merged with the next.
      std::this_thread::sleep_for(20ms);
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char chunk[4096];
    // Ends when the listener closes the connection, or on an error such as the 10 s limit. The
    // answer's length is not parsed, so the exchange relies on that close.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  };

  // What is not HTTP is answered as any other request that is not the browser's return.
  auto garbage = exchange({"\x16\x03\x01 hello\r\n\r\n"});
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 200 OK\r\n")) << garbage;
  EXPECT_TRUE(has(garbage, sign_in_not_found_message));
  EXPECT_FALSE(task->outcome());

  // A browser may bring many cookies of other servers on 127.0.0.1, and its request may come in
  // pieces, the request line itself cut in two.
  auto page =
      exchange({"GET /callback?code=c&st", "ate=" + expected_state + " HTTP/1.1\r\n",
                "Host: 127.0.0.1:48711\r\nCookie: " + std::string(20000, 'c') + "\r\n", "\r\n"});
  // The pieces `&st` and `ate=` have to be joined again before the state can match, and the blank
  // line that ends the header arrives by itself after the 20000-character cookie.
  EXPECT_TRUE(has(page, sign_in_success_message)) << page.substr(0, 200);
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Succeeded) << outcome.message;
  EXPECT_EQ(store->load_tokens()->access_token, "a1");
}

TEST(SignInFlow, RefusedExchangeShowsTheFailurePage) {
  brindle::test::GiteaStub stub;
  Flow flow;
  auto& [browser, state, store, runtime] = flow;

  auto task = runtime.start(new_oauth_settings(stub.base_url()), store);
  auto expected_state = query_value(browser.url(), "state");
  // The state arrives percent-encoded, the code empty: the exchange runs and is refused.
  auto encoded = fmt::format("%{:02X}", expected_state[0]) + expected_state.substr(1);
  // A state beginning with `A` is sent as `%41` and the rest, so it matches only once decoded. An
  // empty `code=` is not the same as none: with no `code` at all the flow fails before asking the
  // server.
  auto page = http_request(callback_port, "GET", "/callback?code=&state=" + encoded);
  EXPECT_TRUE(has(page.body, sign_in_failed_message));
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.message.starts_with("token endpoint 400 Bad Request: {")) << outcome.message;
  EXPECT_TRUE(has(outcome.message, "unauthorized_client")) << outcome.message;
  EXPECT_FALSE(std::filesystem::exists(state / "tokens.json"));
}

TEST(SignInFlow, TheBrowserHearsTheOutcomeOfExchangeAndSave) {
  struct Case {
    std::string reply;
    // When false, the token file is placed under a folder that is never created, so the exchange
    // succeeds and only the save fails. The seal keeps its own existing folder.
    bool store_folder_exists;
    SignInOutcome::Kind kind;
    std::string message_start;
  };
  const Case cases[] = {
      // No refresh token issued: saved with an empty one.
      {R"({"access_token":"a1","token_type":"bearer","expires_in":3600})", true,
       SignInOutcome::Kind::Succeeded, ""},
      {R"({"token_type":"bearer"})", true, SignInOutcome::Kind::Failed,
       "missing field `access_token`"},
      // A proxy's login page in place of the server's answer.
      {"<!doctype html><title>Sign in</title>", true, SignInOutcome::Kind::Failed,
       "the server did not answer with JSON: http://127.0.0.1:"},
      {R"({"access_token":"a1","expires_in":3600})", false, SignInOutcome::Kind::Failed,
       "the tokens could not be stored: "},
  };
  // Each case builds its own server, browser and runtime. They are destroyed at the end of the
  // round, so the port has to be free again for the next one.
  for (const auto& c : cases) {
    CannedHttpServer server([&](const CannedRequest&) { return CannedResponse(200, c.reply); });
    Browser browser(/*follow=*/false);
    TempDir state;
    auto folder = c.store_folder_exists ? state.path() : state / "gone";
    auto store = std::make_shared<FileTokenStore>(folder / "tokens.json", seal_in(state.path()));
    Runtime runtime;

    auto task = runtime.start(new_oauth_settings(server.base_url()), store);
    // Kept in a variable because `url()` removes the file, and both the state and the challenge
    // are needed from it.
    auto url = browser.url();
    // The code decodes to `the code!` and has to be encoded again for the token request, where the
    // pattern below expects `the+code%21` once more.
    auto page = http_request(callback_port, "GET",
                             "/callback?code=the+code%21&state=" + query_value(url, "state"));
    auto outcome = runtime.outcome_of(task);
    ASSERT_EQ(outcome.kind, c.kind) << c.reply << ": " << outcome.message;
    EXPECT_TRUE(outcome.message.starts_with(c.message_start)) << outcome.message;
    bool succeeded = c.kind == SignInOutcome::Kind::Succeeded;
    // The failed save must show the failure page as well, so the browser cannot be answered before
    // the tokens are stored.
    EXPECT_TRUE(has(page.body, succeeded ? sign_in_success_message : sign_in_failed_message));

    auto requests = server.requests();
    // Exactly one request: a failed reply must not lead to another try with the same code. The
    // check is an ASSERT because the first element is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/login/oauth/access_token");
    // The matches point into `requests[0].body`, so `requests` has to stay alive and unchanged
    // while `m` is used.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        requests[0].body, m,
        std::regex("grant_type=authorization_code&client_id=" BRINDLE_OAUTH_CLIENT_ID
                   "&code=the\\+code%21&redirect_uri=http%3A%2F%2F127.0.0.1%3A48711%2Fcallback"
                   "&code_verifier=([A-Za-z0-9_-]{43})")))
        << requests[0].body;
    // Ties the two halves of PKCE together: the verifier sent to the token endpoint must hash to
    // the challenge that the browser carried earlier.
    EXPECT_EQ(pkce_challenge(m[1].str()), query_value(url, "code_challenge"));

    auto loaded = store->load_tokens();
    EXPECT_EQ(loaded.has_value(), succeeded);
    if (loaded) {
      EXPECT_EQ(loaded->access_token, "a1");
      EXPECT_EQ(loaded->refresh_token, "");
    }
  }
}

TEST(SignInFlow, SecondFlowCannotBindWhileTheFirstHoldsThePort) {
  Flow flow;
  auto& [browser, state, store, runtime] = flow;
  auto settings = new_oauth_settings("http://127.0.0.1:1");

  auto first = runtime.start(settings, store);
  (void)browser.url();
  // The first flow's address has been read by now, so its listener is bound and the second flow is
  // certain to meet a port in use.
  auto started = std::chrono::steady_clock::now();
  auto second = runtime.outcome_of(runtime.start(settings, store));
  // The lower bound shows that the second flow does not give up at the first refused bind but
  // keeps at it for a while.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_EQ(second.kind, SignInOutcome::Kind::Failed);
  EXPECT_EQ(second.message, "binding 127.0.0.1:48711 for OAuth callback: Address already in use "
                            "(os error 98)");
  // The failed second flow must leave the first one waiting undisturbed.
  EXPECT_FALSE(first->outcome());

  first->abort();
  EXPECT_EQ(runtime.outcome_of(first).kind, SignInOutcome::Kind::Aborted);
  EXPECT_TRUE(port_is_free());
}

TEST(SignInFlow, GivesUpWhenNobodyComes) {
  Flow flow;
  auto& [browser, state, store, runtime] = flow;
  auto task =
      runtime.start(new_oauth_settings("http://127.0.0.1:1"), store, {.callback_timeout = 300ms});
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Failed);
  // The wording is fixed and does not follow `callback_timeout`, which is 300 ms here.
  EXPECT_EQ(outcome.message, "timed out waiting for the OAuth callback (5 min)");
  EXPECT_TRUE(port_is_free());
}

TEST(SignInFlow, WithoutABrowserLogsTheAddressAndWaitsAfreshAfterEachRequest) {
  // Built by hand instead of through `Flow`, because `PATH` has to change after the browser is set
  // up but before the runtime starts its thread.
  Browser browser(/*follow=*/false);
  TempDir state, no_programs;
  // xdg-open cannot be found: the flow only warns and goes on waiting.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", no_programs.path().c_str(), 1);
  // Declared before `runtime`, so it is destroyed after it and `PATH` changes back only once the
  // runtime's threads are joined. It also covers the early returns of the ASSERTs.
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{saved_path};
  LogCapture log;
  Runtime runtime;
  auto task =
      runtime.start(new_oauth_settings("http://127.0.0.1:1"),
                    std::make_shared<FileTokenStore>(state / "tokens.json", seal_in(state.path())),
                    {.callback_timeout = 1000ms});

  // Waits up to 2 s for the two events. The loop may end with fewer, so the exact count is
  // asserted before the events are indexed.
  for (int i = 0; i < 100 && log.events().size() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "brindled::auth_flow");
  EXPECT_TRUE(events[0].message.starts_with(
      "couldn't open the browser automatically; visit "
      "http://127.0.0.1:1/login/oauth/authorize?response_type=code&client_id="))
      << events[0].message;
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "err");
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(events[1].target, "brindled::auth_flow");
  EXPECT_EQ(events[1].message, "waiting for OAuth callback on http://127.0.0.1:48711/callback");

  // Each request that is no callback starts the wait for the next connection anew, so these
  // together outlast one window.
  for (int i = 0; i < 3; ++i) {
    // Three pauses of 600 ms make 1800 ms, beyond the 1000 ms window, while each one alone stays
    // 400 ms below it. A single window for the whole flow would have run out during the second
    // pause.
    std::this_thread::sleep_for(600ms);
    auto page = http_request(callback_port, "GET", "/favicon.ico");
    EXPECT_TRUE(has(page.body, sign_in_not_found_message));
    EXPECT_FALSE(task->outcome()) << "ended after request " << i;
  }
  auto outcome = runtime.outcome_of(task);
  EXPECT_EQ(outcome.kind, SignInOutcome::Kind::Failed);
  EXPECT_EQ(outcome.message, "timed out waiting for the OAuth callback (5 min)");
}

TEST(SignInFlow, AbortedDuringTheExchangeSavesNothing) {
  // The 1500 ms delay holds the exchange open long enough for the abort to land in the middle of
  // it.
  CannedHttpServer server([](const CannedRequest&) {
    return CannedResponse(200, R"({"access_token":"late","refresh_token":"r","expires_in":60})", {},
                          1500ms);
  });
  Flow flow;
  auto& [browser, state, store, runtime] = flow;

  auto task = runtime.start(new_oauth_settings(server.base_url()), store);
  auto expected_state = query_value(browser.url(), "state");
  // The request blocks until the listener answers or closes the connection, so it needs a thread
  // of its own while the test aborts the flow.
  auto callback = std::async(std::launch::async, [&] {
    return http_request(callback_port, "GET", "/callback?code=c&state=" + expected_state);
  });
  // The abort must not come before the exchange has begun, so the test waits up to 2 s for the
  // token request to reach the server.
  for (int i = 0; i < 100 && server.requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.requests().size(), 1u);

  task->abort();
  EXPECT_EQ(runtime.outcome_of(task).kind, SignInOutcome::Kind::Aborted);
  EXPECT_TRUE(port_is_free());
  // The connection is closed without an answer.
  EXPECT_ANY_THROW(callback.get());
  std::this_thread::sleep_for(1800ms); // the server's answer would have come by now
  // The delay of 1500 ms began before the abort and the sleep after it lasts 1800 ms, so a late
  // answer that was still being handled would have left a file by now.
  EXPECT_FALSE(std::filesystem::exists(state / "tokens.json"));
  EXPECT_EQ(store->load_tokens(), std::nullopt);
}
