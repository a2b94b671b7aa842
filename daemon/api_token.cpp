/*
 * Reads the token file or makes a random UUID, and hands the token out only once it has been
 * written; a failed write returns its error instead.
 */
#include "daemon/api_token.hpp"

#include "core/auth/api_token.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/util/uuid.hpp"

namespace brindle::daemon {

Result<std::string> load_or_create_api_token(const std::filesystem::path& file) {
  auto token = read_api_token(file);
  if (!token)
    token = Uuid::random_v4().to_string();
  if (auto written = platform::write_file_atomically(file, *token, {.secret = true}); !written)
    return written.error();
  return std::move(*token);
}

} // namespace brindle::daemon
