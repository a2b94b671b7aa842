#include "core/platform/autostart.hpp"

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

} // namespace brindle::platform
