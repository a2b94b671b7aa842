#pragma once

#include "core/auth/oauth_settings.hpp"
#include "core/auth/token_store.hpp"
#include "core/http/http_client.hpp"
#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The browser sign-in: OAuth 2 authorization code with PKCE through the user's browser and a
// loopback listener on 127.0.0.1:48711.
//
// The service runs it as a task of its own and keeps a handle to abort it:
//
//   auto task = brindle::SignInTask::start(io.get_executor(), settings, http, store,
//                                          blocking_pool.get_executor());
//   slot = task;                          // a newer sign-in calls slot->abort()
//   brindle::SignInOutcome outcome = co_await task->wait();
//   switch (outcome.kind) { ... }         // Failed: CoreError::auth(outcome.message)
//
// Abandoning wait() (the request went away) leaves the task running to its end. The coroutine
// itself can also be spawned directly and stopped with a terminal cancellation:
//
//   co_spawn(strand, brindle::run_browser_sign_in(...),
//            bind_cancellation_slot(signal.slot(), [](std::exception_ptr, brindle::Result<void>)
//            {}));
//
// An aborted flow ends at its current wait, closes the listener and the browser's connection,
// drops a token request in flight and never saves tokens.
namespace brindle {

// The three pages the browser is shown, and the one when the tokens could not be obtained.
inline constexpr std::string_view sign_in_success_message =
    "You're signed in. You can close this tab and return to Brindle.";
inline constexpr std::string_view sign_in_state_mismatch_message =
    "Sign-in failed (state mismatch). Please try again from Brindle.";
inline constexpr std::string_view sign_in_not_found_message = "Not found.";
inline constexpr std::string_view sign_in_failed_message =
    "Sign-in failed. Please try again from Brindle.";

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  friend bool operator==(const CallbackQuery&, const CallbackQuery&) = default;
};

// `code` and `state` of a request target's query; a later pair replaces an earlier one.
CallbackQuery parse_callback_query(std::string_view target);
// The whole HTTP/1.1 answer (Connection: close) with the page showing `message`.
std::string http_page_response(std::string_view message, std::uint16_t status = 200);

struct SignInOptions {
  // How long to wait for the browser's return, counted anew after every request answered.
  std::chrono::milliseconds callback_timeout = std::chrono::minutes(5);
  // How long one connection to the listener may take to send its request header.
  std::chrono::milliseconds callback_read = std::chrono::seconds(10);
  // Told the address of the server's approval page once the callback is listened for, before
  // the browser is asked to open it: where the user signs in when no browser opens.
  std::function<void(const std::string&)> on_waiting;
};

// Runs the whole sign-in; yields success once the tokens are saved, else an Auth error with the
// failure text. The code exchange and the save run on `blocking` (never on the I/O threads).
// Broken invariants (no random source, a server URL that is no absolute URL) are thrown.
// Aborting it (terminal cancellation) throws boost::system::system_error(operation_aborted).
boost::asio::awaitable<Result<void>> run_browser_sign_in(OAuthSettings settings,
                                                         std::shared_ptr<HttpClient> http,
                                                         std::shared_ptr<TokenStore> store,
                                                         boost::asio::any_io_executor blocking,
                                                         SignInOptions options = {});

struct SignInOutcome {
  enum class Kind {
    Succeeded,
    Failed,  // message: the flow's failure text, reported as CoreError::auth(message)
    Aborted, // abort() stopped it
    Crashed, // it threw; message: the exception's text
  };
  Kind kind = Kind::Succeeded;
  std::string message;
};

// One running sign-in flow with its abort handle and its outcome.
class SignInTask : public std::enable_shared_from_this<SignInTask> {
public:
  static std::shared_ptr<SignInTask> start(boost::asio::any_io_executor executor,
                                           OAuthSettings settings, std::shared_ptr<HttpClient> http,
                                           std::shared_ptr<TokenStore> store,
                                           boost::asio::any_io_executor blocking,
                                           SignInOptions options = {});

  // Safe from any thread; does nothing once the flow has ended.
  void abort();
  // Waits for the end (at once when it has ended). Several waiters may wait.
  boost::asio::awaitable<SignInOutcome> wait();
  std::optional<SignInOutcome> outcome() const;
  // The address of the server's approval page while the flow waits for the browser's return;
  // none before it listens and after it has ended.
  std::optional<std::string> waiting_url() const;

  explicit SignInTask(boost::asio::any_io_executor executor);
  ~SignInTask();

private:
  struct Waiters;
  bool abort_requested() const;
  void finish(SignInOutcome outcome);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal abort_signal_; // emitted on strand_ only
  mutable std::mutex mutex_;
  std::optional<SignInOutcome> outcome_;
  std::string url_;
  bool abort_requested_ = false;
  std::unique_ptr<Waiters> waiters_;
};

} // namespace brindle
