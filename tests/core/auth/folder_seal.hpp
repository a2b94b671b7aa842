#pragma once

#include "core/platform/seal.hpp"

#include <filesystem>
#include <memory>

namespace brindle::test {

// A seal whose key lives in `folder`: tests never touch the keyring of whoever runs them.
inline std::shared_ptr<platform::UserSeal> seal_in(const std::filesystem::path& folder) {
  return std::make_shared<platform::UserSeal>(
      folder, platform::UserSeal::Options{.use_secret_service = false});
}

} // namespace brindle::test
