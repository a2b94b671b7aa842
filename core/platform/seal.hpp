#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::platform {

// Seals secrets so that only the current user account can read them back.
//
// Linux: libsodium secretbox under a per-user key. The key lives in the Secret Service when one
// answers (looked up without ever prompting) and otherwise in the key file "seal.key" (mode 0600)
// of `key_folder`. When the key went to the Secret Service, the key file only says so, so that a
// run that cannot reach the Secret Service fails instead of making a second key. Both places are
// searched before a key is made, and a key is made at most once.
// Windows: DPAPI for the current user (`key_folder` is not used).
//
// Sealed content begins with a fixed magic text, which no JSON text can begin with.
class UserSeal {
public:
  struct Options {
    // Off: the Secret Service is neither asked nor written (tests, headless hosts).
    bool use_secret_service = true;
  };

  explicit UserSeal(std::filesystem::path key_folder);
  UserSeal(std::filesystem::path key_folder, Options options);
  ~UserSeal();

  // Makes the key on first use.
  Result<std::string> seal(std::string_view plain);
  Result<std::string> unseal(std::string_view sealed);
  static bool is_sealed(std::string_view content);

  struct Key;

private:
  // A NUL-free prefix that no JSON text (which starts with white space, "{", "[", a quote, a
  // digit, "-", t, f or n) can begin with.
  static constexpr std::string_view magic = "brindle-sealed\x01";

  Result<std::shared_ptr<const Key>> key(bool create);

  std::filesystem::path key_folder_;
  Options options_;
  std::mutex mutex_;
  std::shared_ptr<const Key> cached_;
};

} // namespace brindle::platform
