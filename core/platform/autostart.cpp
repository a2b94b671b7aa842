#include "core/platform/autostart.hpp"

#include "core/platform/atomic_file.hpp"
#include "core/platform/state_dir.hpp"

#ifdef _WIN32
#include "core/platform/windows_text.hpp"
#endif

namespace brindle::platform {

Result<std::string> autostart_desktop_entry(std::string_view app_name,
                                            const std::filesystem::path& executable) {
  // The Exec value: the path quoted as one argument (", `, $ and \ escaped inside the quotes),
  // then every \ doubled again for the string escaping that desktop files apply first. A "%"
  // inside quotes has no defined meaning, and control characters have no form at all.
  std::string exec = "\"";
  for (char c : executable.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%')
      return CoreError::io("the program path cannot be written in an autostart entry: " +
                           executable.string());
    if (c == '"' || c == '`' || c == '$')
      exec += "\\\\";
    if (c == '\\')
      exec += "\\\\\\";
    exec += c;
  }
  exec += '"';
  std::string name(app_name);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         name +
         "\n"
         "Comment=" +
         name +
         " startup script\n"
         "Exec=" +
         exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

#ifndef _WIN32

Result<void> enable_autostart(std::string_view app_name, const std::filesystem::path& executable) {
  const auto base = roaming_app_data_dir();
  if (!base)
    return CoreError::io("no per-user configuration folder for the autostart entry");
  auto entry = autostart_desktop_entry(app_name, executable);
  if (!entry)
    return entry.error();
  std::string file_name;
  for (char c : app_name)
    file_name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return write_file_atomically(*base / "autostart" / (file_name + ".desktop"), *entry,
                               {.create_parent = true});
}

#else

namespace {

CoreError registry_error(LONG code) {
  return CoreError::io("registry error (os error " + std::to_string(code) + ")");
}

Result<void> set_value(const wchar_t* key_path, const std::wstring& name, DWORD type,
                       const void* data, DWORD size) {
  HKEY key = nullptr;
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
  const std::wstring command = L"\"" + executable.wstring() + L"\"";
  auto run = set_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, REG_SZ,
                       command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (!run)
    return run;
  // The first byte 2 marks the entry enabled in the system's start-up settings.
  const BYTE enabled[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return set_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                   name, REG_BINARY, enabled, sizeof enabled);
}

#endif

} // namespace brindle::platform
