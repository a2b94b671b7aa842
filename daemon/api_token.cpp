#include "daemon/api_token.hpp"

#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"
#include "core/util/uuid.hpp"

#include <algorithm>

namespace brindle::daemon {

bool usable_api_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && c != ',';
  });
}

Result<std::string> load_or_create_api_token(const std::filesystem::path& file) {
  std::string token;
  if (auto text = platform::read_file(file); text && is_valid_utf8(*text)) {
    auto trimmed = trim(*text);
    if (usable_api_token(trimmed))
      token = std::string(trimmed);
  }
  if (token.empty())
    token = Uuid::random_v4().to_string();
  platform::AtomicWriteOptions options;
  options.secret = true;
  if (auto written = platform::write_file_atomically(file, token, options); !written)
    return written.error();
  return token;
}

} // namespace brindle::daemon
