#pragma once

#include "core/util/json.hpp"
#include "core/util/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Reading what a request carries: path parameters, JSON bodies and query strings. A value that
// cannot be read becomes a Rejection, which the router answers as plain text; the handler never
// sees it.
namespace brindle::daemon::api {

struct Rejection {
  unsigned status;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

template <class T> using Decoded = std::variant<T, Rejection>;

struct NewTaskReq {
  std::string repo;
  std::string name;
  friend bool operator==(const NewTaskReq&, const NewTaskReq&) = default;
};
struct PathsReq {
  std::vector<std::string> paths;
  friend bool operator==(const PathsReq&, const PathsReq&) = default;
};
struct CheckinReq {
  std::string message;
  friend bool operator==(const CheckinReq&, const CheckinReq&) = default;
};
struct BranchReq {
  std::string name;
  friend bool operator==(const BranchReq&, const BranchReq&) = default;
};
struct AddRepoReq {
  std::string full_name;
  std::string path;
  std::optional<std::string> base_branch;
  friend bool operator==(const AddRepoReq&, const AddRepoReq&) = default;
};
constexpr auto json_record(json::For<NewTaskReq>) {
  return json::record("NewTaskReq", json::required("repo", &NewTaskReq::repo),
                      json::required("name", &NewTaskReq::name));
}
constexpr auto json_record(json::For<PathsReq>) {
  return json::record("PathsReq", json::required("paths", &PathsReq::paths));
}
constexpr auto json_record(json::For<CheckinReq>) {
  return json::record("CheckinReq", json::defaulted("message", &CheckinReq::message));
}
constexpr auto json_record(json::For<BranchReq>) {
  return json::record("BranchReq", json::required("name", &BranchReq::name));
}
constexpr auto json_record(json::For<AddRepoReq>) {
  return json::record("AddRepoReq", json::required("full_name", &AddRepoReq::full_name),
                      json::required("path", &AddRepoReq::path),
                      json::defaulted("base_branch", &AddRepoReq::base_branch));
}

struct FilesQuery {
  std::string q;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const FilesQuery&, const FilesQuery&) = default;
};
struct TreeQuery {
  std::string dir;
  friend bool operator==(const TreeQuery&, const TreeQuery&) = default;
};

// Path parameters: `raw` as captured (percent-encoded). A value that is not UTF-8 once decoded is
// refused naming the parameter.
Decoded<std::string> decode_text_param(std::string_view name, std::string_view raw);
// `:id`: a UUID in the simple, hyphenated, braced or URN form, hex digits of either case.
Decoded<Uuid> decode_id_param(std::string_view raw);

// Whether a Content-Type value names JSON: application/json or application/<anything>+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);
// The refusals around a JSON body that come before it is decoded.
Rejection missing_json_content_type();
Rejection body_too_large();
Rejection body_unreadable(std::string_view reason);
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// JSON bodies: an object (keys exact, unknown keys skipped, a field given twice refused) or an
// array of the fields in order. Syntax faults are 400, faults of shape 422.
template <class T> Decoded<T> decode_json_body(std::string_view body);

// Query strings, read as form data ("+" is a blank, %XX escapes); unknown keys are ignored and a
// key given twice is refused.
template <class T> Decoded<T> decode_query(std::string_view query);

} // namespace brindle::daemon::api
