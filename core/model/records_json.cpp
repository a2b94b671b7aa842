/*
 * Turns API records and events into JSON text. An event goes through std::visit to the EventWriter
 * overload for its type, which builds the object key by key, and the result is then dumped as
 * text. RepoHealth takes its keys from its json_record and gets two conditional ones added by
 * hand, while a check-out result needs nothing beyond its record.
 */
#include "core/model/records_json.hpp"

namespace brindle {

namespace {

OrderedJson lock_event(std::string_view type, const std::string& repo, const std::string& path,
                       const std::string& owner) {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  out["repo"] = repo;
  out["path"] = path;
  out["owner"] = owner;
  return out;
}

// std::visit needs an overload for each alternative of Event, so a type added to the variant does
// not compile until it is handled here.
struct EventWriter {
  OrderedJson operator()(const event::LockAcquired& e) const {
    return lock_event("LockAcquired", e.repo, e.path, e.owner);
  }
  OrderedJson operator()(const event::LockReleased& e) const {
    return lock_event("LockReleased", e.repo, e.path, e.owner);
  }
  OrderedJson operator()(const event::PrMerged& e) const {
    OrderedJson out = OrderedJson::object();
    out["type"] = "PrMerged";
    out["repo"] = e.repo;
    out["task_id"] = e.task_id.to_string();
    out["pr_number"] = e.pr_number;
    return out;
  }
  OrderedJson operator()(const event::WorkNotMerged& e) const {
    OrderedJson out = OrderedJson::object();
    out["type"] = "WorkNotMerged";
    out["repo"] = e.repo;
    out["task_id"] = e.task_id.to_string();
    out["pr_number"] = e.pr_number;
    out["commit"] = e.commit;
    return out;
  }
  OrderedJson operator()(const event::TaskUpdated& e) const {
    OrderedJson out = OrderedJson::object();
    out["type"] = "TaskUpdated";
    out["task_id"] = e.task_id.to_string();
    return out;
  }
};

} // namespace

OrderedJson write_json(const RepoHealth& health) {
  OrderedJson out = json::detail::encode_record(health, json_record(json::For<RepoHealth>{}));
  // These flags are not in RepoHealth's json_record, so encoding the record alone would lose them.
  if (health.remote_missing)
    out["remote_missing"] = true;
  if (health.folder_missing)
    out["folder_missing"] = true;
  return out;
}

OrderedJson write_json(const Event& event) {
  return std::visit(EventWriter{}, event);
}

std::string serialize_event(const Event& event) {
  return dump_json(write_json(event));
}

std::string serialize_checkout_result(const CheckoutResult& result) {
  return json::write(result);
}

} // namespace brindle
