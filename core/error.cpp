/*
 * Makes the core's errors and turns them into text for the user, text for debugging and an HTTP
 * status. Each factory fills only the fields its kind uses, and the methods below pick fields by
 * kind, so the two sides have to agree. A new kind needs a factory, a name in kind_name() and a
 * look at each switch here.
 */
#include "core/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace brindle {

// detail_ stays empty: the sentence is put together from path and owner in display(), so detail()
// has nothing to show for this kind.
CoreError CoreError::locked_by_other(std::string path, std::string owner) {
  CoreError e(Kind::LockedByOther, {});
  e.path_ = std::move(path);
  e.owner_ = std::move(owner);
  return e;
}
CoreError CoreError::auth(std::string detail) {
  return {Kind::Auth, std::move(detail)};
}
CoreError CoreError::gitea_api(std::uint16_t status, std::string body) {
  CoreError e(Kind::GiteaApi, {});
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}
CoreError CoreError::git(std::string detail) {
  return {Kind::Git, std::move(detail)};
}
CoreError CoreError::lfs(std::string detail) {
  return {Kind::Lfs, std::move(detail)};
}
CoreError CoreError::config(std::string detail) {
  return {Kind::Config, std::move(detail)};
}
CoreError CoreError::not_found(std::string detail) {
  return {Kind::NotFound, std::move(detail)};
}
CoreError CoreError::conflict(std::string detail) {
  return {Kind::Conflict, std::move(detail)};
}

CoreError CoreError::io(std::string message, std::vector<std::string> causes) {
  CoreError e(Kind::Io, std::move(message));
  e.causes_ = std::move(causes);
  return e;
}
CoreError CoreError::json(std::string message, std::vector<std::string> causes) {
  CoreError e(Kind::Json, std::move(message));
  e.causes_ = std::move(causes);
  return e;
}
CoreError CoreError::http(std::string message, std::vector<std::string> causes) {
  CoreError e(Kind::Http, std::move(message));
  e.causes_ = std::move(causes);
  return e;
}

// The result is an Io error without causes, answered with 500.
CoreError CoreError::from_errno(int error_number) {
  return io(fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

// Only these two categories have their value read as an errno number. Other categories number
// errors in their own way, so just their message is kept.
CoreError CoreError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return io(ec.message());
}

// The wrapping kinds and Conflict get no prefix, as their detail is already a full sentence or
// another error's text. Callers that build a new error around an old one can take detail() to
// avoid a second prefix.
std::string CoreError::display() const {
  switch (kind_) {
  case Kind::LockedByOther:
    return fmt::format("'{}' is locked by {}", path_, owner_);
  case Kind::Auth:
    return "authentication failed: " + detail_;
  case Kind::GiteaApi:
    return fmt::format("gitea api error {}: {}", status_, body_);
  case Kind::Git:
    return "git command failed: " + detail_;
  case Kind::Lfs:
    return "git-lfs command failed: " + detail_;
  case Kind::Config:
    return "config error: " + detail_;
  case Kind::NotFound:
    return "not found: " + detail_;
  case Kind::Io:
  case Kind::Json:
  case Kind::Http:
  case Kind::Conflict:
    return detail_;
  }
  return detail_;
}

// {:?} quotes and escapes the text, so a line break shows as \n: a Git error with the detail "x"
// gives Git("x"). Causes are not included.
std::string CoreError::diagnostic() const {
  switch (kind_) {
  case Kind::LockedByOther:
    return fmt::format("LockedByOther {{ path: {:?}, owner: {:?} }}", path_, owner_);
  case Kind::GiteaApi:
    return fmt::format("GiteaApi {{ status: {}, body: {:?} }}", status_, body_);
  default:
    return fmt::format("{}({:?})", kind_name(kind_), detail_);
  }
}

std::uint16_t CoreError::http_status() const {
  switch (kind_) {
  case Kind::LockedByOther:
  case Kind::Conflict:
    return 409;
  case Kind::Auth:
    return 401;
  // The server's own status is not passed on: its 404 is answered as 502, and the 404 is found in
  // the display text.
  case Kind::GiteaApi:
    return 502;
  case Kind::Config:
    return 400;
  case Kind::NotFound:
    return 404;
  // Git, Lfs, Io, Json and Http end here, and so would a new kind without a case.
  default:
    return 500;
  }
}

std::string_view kind_name(CoreError::Kind kind) {
  switch (kind) {
  case CoreError::Kind::LockedByOther:
    return "LockedByOther";
  case CoreError::Kind::Auth:
    return "Auth";
  case CoreError::Kind::GiteaApi:
    return "GiteaApi";
  case CoreError::Kind::Git:
    return "Git";
  case CoreError::Kind::Lfs:
    return "Lfs";
  case CoreError::Kind::Config:
    return "Config";
  case CoreError::Kind::NotFound:
    return "NotFound";
  case CoreError::Kind::Io:
    return "Io";
  case CoreError::Kind::Json:
    return "Json";
  case CoreError::Kind::Http:
    return "Http";
  case CoreError::Kind::Conflict:
    return "Conflict";
  }
  // Reached only by a value outside the enum, as each kind returns above.
  return "Unknown";
}

} // namespace brindle
