/*
 * Decodes Base64 through libsodium and accepts the text only if it was consumed to its end.
 */
#include "desktop/updater/base64.hpp"

#include <sodium.h>

namespace brindle::desktop {

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (sodium_init() < 0)
    return std::nullopt;
  // Room for the largest result: 8 characters get 9 bytes for at most 6.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // Given this pointer, libsodium may stop early and still succeed, so the comparison below
  // catches leftovers.
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

} // namespace brindle::desktop
