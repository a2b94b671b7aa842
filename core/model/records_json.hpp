#pragma once

// The JSON forms of the API records and events: compact, every key present, in field order.

#include "core/model/records.hpp"
#include "core/util/json.hpp"

#include <string>

namespace brindle {

constexpr auto json_record(json::For<Lock>) {
  return json::record("Lock", json::required("id", &Lock::id), json::required("path", &Lock::path),
                      json::required("owner", &Lock::owner),
                      json::optional("locked_at", &Lock::locked_at));
}

// As read from the server, absent permissions are false; null is refused.
constexpr auto json_record(json::For<RepoPermissions>) {
  return json::record("RepoPermissions", json::defaulted("admin", &RepoPermissions::admin),
                      json::defaulted("push", &RepoPermissions::push),
                      json::defaulted("pull", &RepoPermissions::pull));
}

constexpr auto json_record(json::For<RepoInfo>) {
  return json::record("RepoInfo", json::required("full_name", &RepoInfo::full_name),
                      json::defaulted("permissions", &RepoInfo::permissions));
}

constexpr auto json_record(json::For<TreeEntry>) {
  return json::record("TreeEntry", json::required("name", &TreeEntry::name),
                      json::required("path", &TreeEntry::path),
                      json::required("is_dir", &TreeEntry::is_dir));
}

constexpr auto json_record(json::For<OriginMismatch>) {
  return json::record("OriginMismatch", json::required("origin", &OriginMismatch::origin),
                      json::required("expected", &OriginMismatch::expected));
}

constexpr auto json_record(json::For<LfsEndpointMismatch>) {
  return json::record("LfsEndpointMismatch",
                      json::required("endpoint", &LfsEndpointMismatch::endpoint),
                      json::required("expected", &LfsEndpointMismatch::expected));
}

constexpr auto json_record(json::For<LfsNotSetUp>) {
  return json::record("LfsNotSetUp", json::required("paths", &LfsNotSetUp::paths));
}

constexpr auto json_record(json::For<BaseMissing>) {
  return json::record(
      "BaseMissing", json::required("branch", &BaseMissing::branch),
      json::defaulted("server_default_branch", &BaseMissing::server_default_branch));
}

constexpr auto json_record(json::For<ServerUnreachable>) {
  return json::record("ServerUnreachable", json::required("server", &ServerUnreachable::server),
                      json::required("detail", &ServerUnreachable::detail));
}

constexpr auto json_record(json::For<Unfinished>) {
  return json::record("Unfinished", json::required("operation", &Unfinished::operation),
                      json::required("conflicted", &Unfinished::conflicted));
}

// The states that stop work come after the counts, each null while all is well.
constexpr auto json_record(json::For<RepoHealth>) {
  return json::record(
      "RepoHealth", json::required("branch", &RepoHealth::branch),
      json::required("clean", &RepoHealth::clean), json::required("changed", &RepoHealth::changed),
      json::required("ahead", &RepoHealth::ahead), json::required("behind", &RepoHealth::behind),
      json::optional("origin_mismatch", &RepoHealth::origin_mismatch),
      json::optional("lfs_not_set_up", &RepoHealth::lfs_not_set_up),
      json::optional("base_missing", &RepoHealth::base_missing),
      json::optional("unfinished", &RepoHealth::unfinished),
      json::optional("lfs_endpoint_mismatch", &RepoHealth::lfs_endpoint_mismatch),
      json::defaulted("server_unreachable", &RepoHealth::server_unreachable));
}

constexpr auto json_record(json::For<Conflict>) {
  return json::record("Conflict", json::required("path", &Conflict::path),
                      json::required("owner", &Conflict::owner));
}

constexpr auto json_record(json::For<CheckoutResult>) {
  return json::record("CheckoutResult", json::required("locked", &CheckoutResult::locked),
                      json::required("conflicts", &CheckoutResult::conflicts));
}

// An event is an object whose first key "type" names the variant, then the variant's fields.
OrderedJson write_json(const Event& event);
// The record's keys, then "remote_missing" and "folder_missing" when true.
OrderedJson write_json(const RepoHealth& health);

// One event as the compact JSON text of one event-stream message.
std::string serialize_event(const Event& event);
std::string serialize_checkout_result(const CheckoutResult& result);

} // namespace brindle
