/*
 * Judges a state file by its metadata alone, without opening it, and builds the refusals that
 * read_file also returns, so both give the same text.
 */
#include "core/platform/read_file.hpp"

#include "core/util/text.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace brindle::platform {

Result<void> check_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // The not_found type counts only when no error is set, so a path that fails for another reason
  // is refused below instead of passing as absent.
  if (ec == std::errc::no_such_file_or_directory || (!ec && st.type() == fs::file_type::not_found))
    return {};
  if (ec)
    return CoreError::from_error_code(ec);
  if (st.type() == fs::file_type::directory)
    return CoreError::from_errno(EISDIR);
  if (st.type() != fs::file_type::regular)
    return detail::not_a_regular_file(path);
  auto size = fs::file_size(path, ec);
  if (ec)
    return CoreError::from_error_code(ec);
  // The cap itself is allowed: with 4096, a file of 4096 bytes passes and one of 4097 is refused.
  if (size > max_bytes)
    return detail::larger_than(path, max_bytes);
  return {};
}

} // namespace brindle::platform

namespace brindle::platform::detail {

CoreError not_a_regular_file(const std::filesystem::path& path) {
  return CoreError::io(fmt::format("{} is not a regular file", path.string()));
}

CoreError larger_than(const std::filesystem::path& path, std::size_t max_bytes) {
  return CoreError::io(fmt::format("{} is larger than {}, the most it may hold", path.string(),
                                   byte_size_text(max_bytes)));
}

} // namespace brindle::platform::detail
