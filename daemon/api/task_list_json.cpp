/*
 * Builds the JSON text of the task list by appending to one string, and keeps the latest text
 * ready for readers on other threads. Both `write_task_list` overloads go through `write_list`,
 * which has `append_task` write one object per task; the server's keys are added only when a view
 * is given. `TaskListSnapshot::refresh` writes the text before taking the lock and then swaps it
 * in. `current` hands out a shared pointer, so a text that a reader still holds outlives later
 * refreshes.
 */
#include "daemon/api/task_list_json.hpp"

#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

#include <fmt/format.h>

namespace brindle::daemon::api {

namespace {

// A JSON string as the generic writer writes it: quotes, backslashes and control characters
// escaped, everything else (non-ASCII included) as it is, invalid UTF-8 as U+FFFD.
void append_string(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` may be pointed at it and is read until the end of
  // the function.
  std::string clean;
  if (!is_valid_utf8(text)) {
    clean = sanitize_utf8(text);
    text = clean;
  }
  out += '"';
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
      else
        out += c;
    }
  }
  out += '"';
}

} // namespace

namespace {

// Each key starts with its own comma, so this must run inside an open object that already has a
// key.
void append_server_view(std::string& out, const Task& t, const TaskServerView& view) {
  if (t.state == TaskState::Submitted && view.pr_closed.contains(t.id))
    out += ",\"pr_closed\":true";
  if (t.state != TaskState::Active && t.state != TaskState::Submitted)
    return;
  auto locks = view.locks.find(t.repo);
  if (locks == view.locks.end())
    return;
  out += ",\"file_locks\":{";
  bool first = true;
  for (const auto& file : t.files) {
    if (!first)
      out += ',';
    first = false;
    append_string(out, file);
    out += ':';
    // The lookup uses the normalized path, but the key written above is the task's own spelling,
    // the same as in "files". With files a and b and only a locked, by kim, the result is
    // {"a":"kim","b":null}.
    if (auto owner = locks->second.find(normal_repo_path(file)); owner != locks->second.end())
      append_string(out, owner->second);
    else
      out += "null";
  }
  out += '}';
}

void append_task(std::string& out, const Task& t, const TaskServerView* view) {
  out += "{\"id\":\"";
  out += t.id.to_string();
  out += "\",\"name\":";
  append_string(out, t.name);
  out += ",\"slug\":";
  append_string(out, t.slug);
  out += ",\"repo\":";
  append_string(out, t.repo);
  out += ",\"branch\":";
  append_string(out, t.branch);
  out += ",\"pr_number\":";
  out += t.pr_number ? std::to_string(*t.pr_number) : std::string("null");
  out += ",\"files\":[";
  bool first = true;
  for (const auto& file : t.files) {
    if (!first)
      out += ',';
    first = false;
    append_string(out, file);
  }
  out += "],\"state\":\"";
  out += task_state_name(t.state);
  out += "\",\"created_at\":\"";
  out += format_rfc3339(t.created_at);
  out += "\",\"updated_at\":\"";
  out += format_rfc3339(t.updated_at);
  out += '"';
  // Only while it is so: the merged pull request lacks the task's last check-in, and the task
  // still holds its files.
  if (t.unmerged_work)
    out += ",\"unmerged_work\":true";
  if (view)
    append_server_view(out, t, *view);
  out += '}';
}

template <class Range, class Get>
std::string write_list(const Range& range, Get get, const TaskServerView* view) {
  std::string out;
  // Room for the two brackets and an estimate per task, so 10 tasks reserve 3602 bytes; a longer
  // list still grows as needed.
  out.reserve(range.size() * 360 + 2);
  out += '[';
  bool first = true;
  for (const auto& item : range) {
    if (!first)
      out += ',';
    first = false;
    append_task(out, get(item), view);
  }
  out += ']';
  return out;
}

} // namespace

std::string write_task_list(const std::vector<Task>& tasks, const TaskServerView* view) {
  return write_list(
      tasks, [](const Task& t) -> const Task& { return t; }, view);
}

// The explicit reference return type keeps the lambda from copying every task.
std::string write_task_list(const std::unordered_map<Uuid, Task>& tasks,
                            const TaskServerView* view) {
  return write_list(
      tasks, [](const auto& entry) -> const Task& { return entry.second; }, view);
}

void TaskListSnapshot::refresh(const TaskStore& store, const TaskServerView& view) {
  // `revision_` is empty before the first refresh and then equals no number, so the first call
  // writes the text even for a store at revision 0.
  if (revision_ == store.revision() && view_revision_ == view.revision)
    return;
  auto text = std::make_shared<const std::string>(write_task_list(store.tasks(), &view));
  {
    // Swapped, so that the text before is freed (when no request holds it) outside the lock.
    std::lock_guard lock(mutex_);
    text_.swap(text);
  }
  // Set only after the swap, so a refresh that throws while writing is tried again by the next
  // one. The mutex does not cover these two fields, so refreshes must not overlap.
  revision_ = store.revision();
  view_revision_ = view.revision;
}

std::shared_ptr<const std::string> TaskListSnapshot::current() const {
  std::lock_guard lock(mutex_);
  return text_;
}

} // namespace brindle::daemon::api
