/*
 * Recognises sealed content by its prefix alone; a match does not prove it opens.
 */
#include "core/platform/seal.hpp"

namespace brindle::platform {

bool UserSeal::is_sealed(std::string_view content) {
  return content.starts_with(magic);
}

UserSeal::UserSeal(std::filesystem::path key_folder) : UserSeal(std::move(key_folder), Options{}) {}

} // namespace brindle::platform
