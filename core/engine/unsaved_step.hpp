#pragma once

#include "core/error.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// The error of an operation whose server step went through but whose save did not (a full disk):
// the task still says what it said before, so the user must hear what the server now says, and
// that the same request finishes the job once the task can be saved (it finds the step done and
// only records it).
inline CoreError done_on_server_but_not_saved(const CoreError& save_error, std::string_view done,
                                              std::string_view request) {
  return CoreError::io(save_error.display() + ". " + std::string(done) +
                           "; once the disk has room, the same " + std::string(request) +
                           " finishes it.",
                       save_error.causes());
}

// "a.psd", "a.psd, b.psd": each once, in the request's order.
inline std::string path_list(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (std::find(paths.begin(), paths.begin() + i, paths[i]) == paths.begin() + i)
      out += (out.empty() ? "" : ", ") + paths[i];
  return out;
}

} // namespace brindle
