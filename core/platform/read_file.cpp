#include "core/platform/read_file.hpp"

#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle::platform::detail {

CoreError not_a_regular_file(const std::filesystem::path& path) {
  return CoreError::io(fmt::format("{} is not a regular file", path.string()));
}

CoreError larger_than(const std::filesystem::path& path, std::size_t max_bytes) {
  return CoreError::io(fmt::format("{} is larger than {}, the most it may hold", path.string(),
                                   byte_size_text(max_bytes)));
}

} // namespace brindle::platform::detail
