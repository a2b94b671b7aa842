#include "daemon/api/task_list_json.hpp"

#include "core/util/text.hpp"
#include "core/util/time.hpp"

#include <fmt/format.h>

namespace brindle::daemon::api {

namespace {

// A JSON string as the generic writer writes it: quotes, backslashes and control characters
// escaped, everything else (non-ASCII included) as it is, invalid UTF-8 as U+FFFD.
void append_string(std::string& out, std::string_view text) {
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

void append_task(std::string& out, const Task& t) {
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
  out += '}';
}

template <class Range, class Get> std::string write_list(const Range& range, Get get) {
  std::string out;
  out.reserve(range.size() * 360 + 2);
  out += '[';
  bool first = true;
  for (const auto& item : range) {
    if (!first)
      out += ',';
    first = false;
    append_task(out, get(item));
  }
  out += ']';
  return out;
}

} // namespace

std::string write_task_list(const std::vector<Task>& tasks) {
  return write_list(tasks, [](const Task& t) -> const Task& { return t; });
}

std::string write_task_list(const std::unordered_map<Uuid, Task>& tasks) {
  return write_list(tasks, [](const auto& entry) -> const Task& { return entry.second; });
}

void TaskListSnapshot::refresh(const TaskStore& store) {
  if (revision_ == store.revision())
    return;
  auto text = std::make_shared<const std::string>(write_task_list(store.tasks()));
  {
    // Swapped, so that the text before is freed (when no request holds it) outside the lock.
    std::lock_guard lock(mutex_);
    text_.swap(text);
  }
  revision_ = store.revision();
}

std::shared_ptr<const std::string> TaskListSnapshot::current() const {
  std::lock_guard lock(mutex_);
  return text_;
}

} // namespace brindle::daemon::api
