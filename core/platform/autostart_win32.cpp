/*
 * Writes two values under the current user's registry hive through one helper, first the command
 * to run and then the enabled mark. If the first write fails, the second is not attempted.
 */
#include "core/platform/autostart.hpp"

#include "core/platform/windows_text.hpp"

namespace brindle::platform {

namespace {

CoreError registry_error(LONG code) {
  return CoreError::io("registry error (os error " + std::to_string(code) + ")");
}

Result<void> set_value(const wchar_t* key_path, const std::wstring& name, DWORD type,
                       const void* data, DWORD size) {
  HKEY key = nullptr;
  // Opens the key or creates it when absent, asking for no more than the right to set values.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return registry_error(rc);
  rc = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return registry_error(rc);
  return {};
}

} // namespace

Result<void> enable_autostart(std::string_view app_name, const std::filesystem::path& executable) {
  const std::wstring name = widen(app_name);
  // The quotes keep a path with spaces together as one program name.
  const std::wstring command = L"\"" + executable.wstring() + L"\"";
  // REG_SZ sizes are in bytes and include the terminator: a quoted path of 10 characters gives (10
  // + 1) * 2 = 22.
  auto run = set_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, REG_SZ,
                       command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (!run)
    return run;
  // The first byte 2 marks the entry enabled in the system's start-up settings.
  const BYTE enabled[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return set_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                   name, REG_BINARY, enabled, sizeof enabled);
}

} // namespace brindle::platform
