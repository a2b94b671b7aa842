/*
 * Seals and unseals text through the Windows data protection API, which manages the key itself. A
 * sealed value is magic followed by the encrypted blob; unseal requires that prefix and strips it
 * before it decrypts. Both directions copy the system's output buffer into a string and then free
 * it.
 */
#include "core/platform/seal.hpp"

#include <windows.h>

#include <dpapi.h>
#include <string>

namespace brindle::platform {

struct UserSeal::Key {};

UserSeal::UserSeal(std::filesystem::path key_folder, Options options)
    : key_folder_(std::move(key_folder)), options_(options) {}
UserSeal::~UserSeal() = default;

// Succeeds with a null pointer, since the system keeps the key and there is none to load.
Result<std::shared_ptr<const UserSeal::Key>> UserSeal::key(bool) {
  return std::shared_ptr<const Key>();
}

namespace {

CoreError last_error(const char* what) {
  return CoreError::io(std::string(what) + " failed (os error " + std::to_string(GetLastError()) +
                       ")");
}

} // namespace

Result<std::string> UserSeal::seal(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  // With UI forbidden the call fails instead of showing a prompt.
  if (!CryptProtectData(&in, L"Brindle", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out))
    return last_error("CryptProtectData");
  std::string sealed(magic);
  sealed.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system allocated this buffer, so it is released with LocalFree, after the copy above.
  LocalFree(out.pbData);
  return sealed;
}

Result<std::string> UserSeal::unseal(std::string_view sealed) {
  if (!is_sealed(sealed))
    return CoreError::io("the content is not sealed");
  sealed.remove_prefix(magic.size());
  DATA_BLOB in{static_cast<DWORD>(sealed.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return last_error("CryptUnprotectData");
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Wipes the decrypted bytes before the memory goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

} // namespace brindle::platform
