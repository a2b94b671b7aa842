/*
 * Judges token text byte by byte, and loads a token by passing a size-limited file read through
 * UTF-8, trimming and that same judgement.
 */
#include "core/auth/api_token.hpp"

#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <algorithm>

namespace brindle {

bool usable_api_token(std::string_view token) {
  return token.size() >= min_api_token_length &&
         std::all_of(token.begin(), token.end(), [](char c) {
           auto b = static_cast<unsigned char>(c);
           return b >= 0x21 && b <= 0x7E && c != ',';
         });
}

std::optional<std::string> read_api_token(const std::filesystem::path& file) {
  auto content = platform::read_file(file, max_api_token_file_bytes);
  if (!content || !is_valid_utf8(*content))
    return std::nullopt;
  const std::string_view token = trim(*content);
  // Length counts after trimming: 32 visible characters plus a newline pass, 31 plus a newline
  // give none.
  if (!usable_api_token(token))
    return std::nullopt;
  return std::string(token);
}

} // namespace brindle
