#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace brindle {

// How much of a text from outside (a server's answer, a child's standard error) an error carries;
// the rest is cut off with cut_text (core/util/text.hpp), so that an error answered and logged on
// every poll stays small whatever the server sends.
inline constexpr std::size_t error_text_limit = 4 * 1024;

// The one error type of the core. Every fallible operation yields its value or a CoreError; the
// local API turns the kind into an HTTP status and the display text into {"error": text}.
class CoreError {
public:
  enum class Kind {
    LockedByOther,
    Auth,
    GiteaApi,
    Git,
    Lfs,
    Config,
    NotFound,
    Io,
    Json,
    Http,
    Conflict
  };

  static CoreError locked_by_other(std::string path, std::string owner);
  static CoreError auth(std::string detail);
  static CoreError gitea_api(std::uint16_t status, std::string body);
  static CoreError git(std::string detail);
  static CoreError lfs(std::string detail);
  static CoreError config(std::string detail);
  static CoreError not_found(std::string detail);
  // A request the thing it names cannot take in the state it is in (a check-out into a task that
  // is no longer active): 409, shown as the detail alone.
  static CoreError conflict(std::string detail);
  // The wrapping kinds show the wrapped error's own text unchanged; `causes` is that error's own
  // chain of causes (outermost first), listed by the start-up failure report.
  static CoreError io(std::string message, std::vector<std::string> causes = {});
  static CoreError json(std::string message, std::vector<std::string> causes = {});
  static CoreError http(std::string message, std::vector<std::string> causes = {});
  // An operating-system failure, shown as the system's text with its error number,
  // e.g. "No such file or directory (os error 2)".
  static CoreError from_errno(int error_number);
  static CoreError from_error_code(const std::error_code& ec);

  Kind kind() const { return kind_; }
  // The detail of the one-text kinds, or the wrapped text of Io/Json/Http.
  const std::string& detail() const { return detail_; }
  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }
  std::uint16_t status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::vector<std::string>& causes() const { return causes_; }

  std::string display() const;
  // Variant name and fields, for debugging only; nothing user-facing uses it.
  std::string diagnostic() const;
  // The status the local API answers this error with.
  std::uint16_t http_status() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

private:
  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string path_;
  std::string owner_;
  std::uint16_t status_ = 0;
  std::string body_;
  std::vector<std::string> causes_;
};

std::string_view kind_name(CoreError::Kind kind);

} // namespace brindle
