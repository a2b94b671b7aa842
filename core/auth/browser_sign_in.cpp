#include "core/auth/browser_sign_in.hpp"

#include "core/auth/oauth_token_source.hpp"
#include "core/auth/pkce.hpp"
#include "core/http/form_encoding.hpp"
#include "core/http/http_status.hpp"
#include "core/http/listener.hpp"
#include "core/log.hpp"
#include "core/platform/open_url.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <list>

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brindle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "brindled::auth_flow";
constexpr std::string_view callback_host = "127.0.0.1";
constexpr unsigned short callback_port = 48711;
constexpr int bind_attempts = 6;
constexpr auto bind_retry_delay = std::chrono::milliseconds(250);
// Far more than a browser's request header to 127.0.0.1 holds, cookies of other local servers
// included; it bounds what a connection that never finishes its header makes the flow keep.
constexpr std::size_t request_header_limit = 64 * 1024;

using ExchangeChannel =
    asio::experimental::concurrent_channel<void(error_code, std::optional<std::string>)>;
using EndChannel = asio::experimental::concurrent_channel<void(error_code)>;

Result<void> failure(std::string text) {
  return CoreError::auth(std::move(text));
}

// Awaiting an awaitable is where a cancelled coroutine throws, so this marks the points at which
// an aborted flow stops even though the operation before it completed without an error.
asio::awaitable<void> stop_if_aborted() {
  co_return;
}

// Write errors are of no interest: the browser may have gone away.
asio::awaitable<void> answer(beast::tcp_stream& stream, std::string_view message,
                             std::uint16_t status = 200) {
  auto response = http_page_response(message, status);
  co_await asio::async_write(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// What the listener hands the flow: the browser's return with the flow's own state; or, with no
// connection, word that some other request was answered, which starts the wait anew.
struct Arrival {
  std::shared_ptr<beast::tcp_stream> connection;
  CallbackQuery query;
};
using ArrivalChannel = asio::experimental::channel<void(error_code, std::shared_ptr<Arrival>)>;

// The loopback listener and the connections it is reading, all on the flow's strand. Connections
// are served side by side, each with a short limit for its request, so that one that never speaks
// cannot keep the browser out; and only so many are read at once, the oldest giving way.
struct CallbackListener {
  static constexpr std::size_t max_reading = 16;

  CallbackListener(tcp::acceptor bound, asio::any_io_executor executor)
      : acceptor(std::move(bound)), arrivals(executor, 8) {}

  // Ends the accept loop and every reading; the flow's wait ends with the channel.
  void close() {
    if (closed)
      return;
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    for (auto& connection : reading)
      connection->close();
    reading.clear();
    arrivals.close();
  }

  tcp::acceptor acceptor;
  ArrivalChannel arrivals;
  std::list<std::shared_ptr<beast::tcp_stream>> reading; // oldest first
  bool closed = false;
};

// The target of one connection's request, read within `limit`. None when the connection failed or
// the limit passed before a whole header came; an empty one when what came is not an HTTP request.
asio::awaitable<std::optional<std::string>> read_request_target(beast::tcp_stream& connection,
                                                                std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(request_header_limit);
  connection.expires_after(limit);
  auto [read_error, length] = co_await http::async_read_header(connection, buffer, parser,
                                                               asio::as_tuple(asio::use_awaitable));
  connection.expires_never();
  if (!read_error)
    co_return sanitize_utf8(parser.get().target());
  const bool not_http =
      read_error.category() == http::make_error_code(http::error::bad_target).category();
  if (not_http)
    co_return std::string();
  co_return std::nullopt;
}

asio::awaitable<void> serve_browser_connection(std::shared_ptr<CallbackListener> listener,
                                               std::shared_ptr<beast::tcp_stream> connection,
                                               std::string state,
                                               std::chrono::milliseconds read_limit) {
  auto target = co_await read_request_target(*connection, read_limit);
  listener->reading.remove(connection);
  if (!target || listener->closed)
    co_return;
  std::shared_ptr<Arrival> arrival;
  if (!target->starts_with("/callback")) {
    co_await answer(*connection, sign_in_not_found_message);
  } else if (auto query = parse_callback_query(*target); !query.state || *query.state != state) {
    // Not the browser on its way back from the server, which brings the state it was given:
    // whoever sent it learns so, and the flow waits on for the real one.
    co_await answer(*connection, sign_in_state_mismatch_message, 400);
  } else {
    arrival = std::make_shared<Arrival>(Arrival{connection, std::move(query)});
  }
  co_await listener->arrivals.async_send(error_code{}, std::move(arrival),
                                         asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_browser_connections(std::shared_ptr<CallbackListener> listener,
                                                 std::string state,
                                                 std::chrono::milliseconds read_limit) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [accept_error, socket] =
        co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (listener->closed)
      co_return;
    if (accept_error == asio::error::connection_aborted ||
        accept_error == asio::error::connection_reset)
      continue; // gone before it was taken: of no concern to the flow
    if (accept_error) {
      co_await listener->arrivals.async_send(accept_error, nullptr,
                                             asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (listener->reading.size() >= CallbackListener::max_reading) {
      listener->reading.front()->close();
      listener->reading.pop_front();
    }
    auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
    listener->reading.push_back(connection);
    asio::co_spawn(executor, serve_browser_connection(listener, connection, state, read_limit),
                   asio::detached);
  }
}

// Trades the code for tokens and saves them; the failure text, or none. Runs on the blocking
// executor; `abandoned` is set once the flow has stopped waiting for it.
std::optional<std::string> exchange_and_save(const OAuthSettings& settings, HttpClient& http,
                                             TokenStore& store, const std::string& code,
                                             const std::string& verifier,
                                             const std::atomic<bool>& abandoned) {
  auto response = post_to_token_endpoint(http, settings,
                                         {{"grant_type", "authorization_code"},
                                          {"client_id", settings.client_id},
                                          {"code", code},
                                          {"redirect_uri", settings.redirect_uri},
                                          {"code_verifier", verifier}},
                                         &abandoned);
  if (!response)
    return response.error().display();
  if (response->status < 200 || response->status > 299)
    return token_endpoint_refusal(*response);
  auto parsed = read_token_response(token_endpoint_url(settings), *response);
  if (!parsed)
    return parsed.error().display();
  auto tokens = tokens_from_response(*parsed, now_utc(), std::nullopt);
  if (!tokens)
    return tokens.error().display();
  // An aborted flow must not overwrite what a newer one saves.
  if (abandoned.load())
    return "sign-in was abandoned";
  auto saved = store.save_tokens(*tokens);
  if (!saved)
    return "the tokens could not be stored: " + saved.error().display();
  return std::nullopt;
}

} // namespace

CallbackQuery parse_callback_query(std::string_view target) {
  CallbackQuery query;
  auto mark = target.find('?');
  if (mark == std::string_view::npos)
    return query;
  for (const auto& pair : split_form_pairs(target.substr(mark + 1))) {
    if (!pair.has_value)
      continue;
    if (pair.name == "code")
      query.code = form_urldecode(pair.value);
    else if (pair.name == "state")
      query.state = form_urldecode(pair.value);
  }
  return query;
}

std::string http_page_response(std::string_view message, std::uint16_t status) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brindle</title></head>"
      "<body style=\"font-family:system-ui,sans-serif;background:#16161a;color:#e7e7ea;"
      "display:flex;align-items:center;justify-content:center;height:100vh;margin:0\">"
      "<div style=\"text-align:center\"><h2 style=\"margin:0 0 .5rem\">Brindle</h2>"
      "<p style=\"color:#9aa\">";
  page += message;
  page += "</p></div></body></html>";
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n",
                     status_with_reason(status), page.size()) +
         page;
}

asio::awaitable<Result<void>> run_browser_sign_in(OAuthSettings settings,
                                                  std::shared_ptr<HttpClient> http,
                                                  std::shared_ptr<TokenStore> store,
                                                  asio::any_io_executor blocking,
                                                  SignInOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto pkce = pkce_pair();
  auto state = random_token(16);
  auto url = authorize_url(settings, state, pkce.challenge);

  const tcp::endpoint endpoint(asio::ip::make_address_v4(callback_host), callback_port);
  auto bound = listen_on(executor, endpoint);
  for (int failed = 1; !bound; ++failed) {
    asio::steady_timer pause(executor, bind_retry_delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await stop_if_aborted();
    if (failed == bind_attempts)
      co_return failure(fmt::format("binding {} for OAuth callback: {}", oauth_callback_address,
                                    bound.error().display()));
    bound = listen_on(executor, endpoint);
  }

  auto listener = std::make_shared<CallbackListener>(std::move(*bound), executor);
  // However the flow ends, aborted included, nothing is listened for or read any more.
  struct CloseOnExit {
    std::shared_ptr<CallbackListener> listener;
    ~CloseOnExit() { listener->close(); }
  } close_on_exit{listener};
  asio::co_spawn(executor, accept_browser_connections(listener, state, options.callback_read),
                 asio::detached);

  if (options.on_waiting)
    options.on_waiting(url);
  if (auto opened = platform::open_url(url); !opened)
    log::warn(log_target, fmt::format("couldn't open the browser automatically; visit {}", url),
              {log::display("err", opened.error().display())});
  log::info(log_target, fmt::format("waiting for OAuth callback on http://{}/callback",
                                    oauth_callback_address));

  std::shared_ptr<Arrival> arrival;
  while (!arrival) {
    asio::steady_timer deadline(executor, options.callback_timeout);
    auto [order, receive_error, received, timer_error] =
        co_await asio::experimental::make_parallel_group(
            listener->arrivals.async_receive(asio::deferred), deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await stop_if_aborted();
    if (order[0] == 1)
      co_return failure("timed out waiting for the OAuth callback (5 min)");
    if (receive_error)
      co_return failure(CoreError::from_error_code(receive_error).display());
    arrival = std::move(received); // none: another request was answered; wait anew
  }

  // The browser has come back: the port is let go before the code is looked at.
  listener->close();
  auto& browser = *arrival->connection;
  const auto& query = arrival->query;
  if (!query.code) {
    co_await answer(browser, sign_in_state_mismatch_message);
    co_return failure("authorization code missing from callback");
  }

  // The browser hears the outcome only after the exchange and the save, so it never shows
  // success for tokens that were refused or not stored.
  auto channel = std::make_shared<ExchangeChannel>(executor, 1);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct MarkAbandoned {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkAbandoned() { flag->store(true); }
  } mark_abandoned{abandoned};
  asio::post(blocking, [settings, http, store, channel, abandoned, code = *query.code,
                        verifier = pkce.verifier] {
    std::optional<std::string> outcome;
    try {
      outcome = exchange_and_save(settings, *http, *store, code, verifier, *abandoned);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    channel->try_send(error_code{}, std::move(outcome));
  });
  auto [channel_error, exchange_failure] =
      co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_await stop_if_aborted();
  if (channel_error)
    exchange_failure = CoreError::from_error_code(channel_error).display();

  co_await answer(browser, exchange_failure ? sign_in_failed_message : sign_in_success_message);
  if (exchange_failure)
    co_return failure(std::move(*exchange_failure));
  log::info(log_target, "OAuth login complete; tokens stored in keyring");
  co_return Result<void>{};
}

// --- SignInTask ---------------------------------------------------------------------------------

struct SignInTask::Waiters {
  std::vector<std::shared_ptr<EndChannel>> channels;
};

SignInTask::SignInTask(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), waiters_(std::make_unique<Waiters>()) {}

SignInTask::~SignInTask() = default;

std::shared_ptr<SignInTask>
SignInTask::start(asio::any_io_executor executor, OAuthSettings settings,
                  std::shared_ptr<HttpClient> http, std::shared_ptr<TokenStore> store,
                  asio::any_io_executor blocking, SignInOptions options) {
  auto task = std::make_shared<SignInTask>(std::move(executor));
  options.on_waiting = [weak = std::weak_ptr<SignInTask>(task),
                        told = std::move(options.on_waiting)](const std::string& url) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->url_ = url;
    }
    if (told)
      told(url);
  };
  auto on_end = [task](std::exception_ptr thrown, Result<void> result) {
    SignInOutcome outcome;
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const boost::system::system_error& e) {
        bool aborted = e.code() == asio::error::operation_aborted && task->abort_requested();
        outcome = aborted ? SignInOutcome{SignInOutcome::Kind::Aborted, {}}
                          : SignInOutcome{SignInOutcome::Kind::Crashed, e.what()};
      } catch (const std::exception& e) {
        outcome = {SignInOutcome::Kind::Crashed, e.what()};
      } catch (...) {
        outcome = {SignInOutcome::Kind::Crashed, {}};
      }
    } else if (!result) {
      outcome = {SignInOutcome::Kind::Failed, result.error().detail()};
    }
    task->finish(std::move(outcome));
  };
  asio::co_spawn(task->strand_,
                 run_browser_sign_in(std::move(settings), std::move(http), std::move(store),
                                     std::move(blocking), options),
                 asio::bind_cancellation_slot(task->abort_signal_.slot(),
                                              asio::bind_executor(task->strand_, on_end)));
  return task;
}

bool SignInTask::abort_requested() const {
  std::lock_guard lock(mutex_);
  return abort_requested_;
}

void SignInTask::abort() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->outcome_ || self->abort_requested_)
        return;
      self->abort_requested_ = true;
    }
    self->abort_signal_.emit(asio::cancellation_type::terminal);
  });
}

void SignInTask::finish(SignInOutcome outcome) {
  std::vector<std::shared_ptr<EndChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    channels.swap(waiters_->channels);
  }
  for (auto& channel : channels)
    channel->try_send(error_code{});
}

std::optional<SignInOutcome> SignInTask::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

std::optional<std::string> SignInTask::waiting_url() const {
  std::lock_guard lock(mutex_);
  if (outcome_ || url_.empty())
    return std::nullopt;
  return url_;
}

asio::awaitable<SignInOutcome> SignInTask::wait() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<EndChannel>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (outcome_)
      co_return *outcome_;
    waiters_->channels.push_back(channel);
  }
  co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  if (!outcome_)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return *outcome_;
}

} // namespace brindle
