/*
 * Checks the desktop entry that starts the program at login. The first test builds entries for
 * awkward paths and lets GLib read them back, so the quoting is judged by a real reader and not by
 * its text. The second lets enable_autostart write the entry below XDG_CONFIG_HOME and compares
 * the file before and after a second call.
 */
#include "core/platform/autostart.hpp"
#include "tests/support/scratch.hpp"

#include <cstdlib>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

using brindle::test::read_file;
using brindle::test::TempDir;

using brindle::platform::autostart_desktop_entry;
using brindle::platform::enable_autostart;

namespace {

// What a desktop environment would run for the entry: GLib's own reading of the Exec line.
std::string executable_of_entry(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info)
    return "<unreadable entry>";
  const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** argv = nullptr;
  gint argc = 0;
  std::string program = "<no command>";
  // Exactly one word is accepted: a path such as "/x/with blank/brindle_desktop" left unquoted
  // would split in two.
  if (commandline && g_shell_parse_argv(commandline, &argc, &argv, nullptr) && argc == 1)
    program = argv[0];
  // argv is still null if nothing was parsed, which g_strfreev accepts. The command line belongs
  // to info, but program is a copy and outlives both.
  g_strfreev(argv);
  g_object_unref(info);
  return program;
}

} // namespace

TEST(Autostart, EntryRunsExactlyTheProgramPath) {
  TempDir dir;
  for (const std::string name :
       {"brindle_desktop", "with blank", "quote\"d", "back\\slash", "dollar$HOME", "tick`id`",
        "single'quote", "\xc3\xbcml\xc3\xa4ut"}) {
    const auto program = dir.write(name + "/brindle_desktop", "#!/bin/sh\n");
    // GLib gives no app info for an entry whose program it cannot find as an executable, so the
    // file must exist and be runnable.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto entry = autostart_desktop_entry("Brindle", program);
    ASSERT_TRUE(entry) << name;
    const auto file = dir.write("brindle.desktop", *entry);
    EXPECT_EQ(executable_of_entry(file), program.string()) << *entry;
  }
  // A newline would end the Exec line early, and a percent sign starts a field code there; both
  // paths get no entry.
  EXPECT_FALSE(autostart_desktop_entry("Brindle", "/opt/new\nline/brindle_desktop"));
  EXPECT_FALSE(autostart_desktop_entry("Brindle", "/opt/100%/brindle_desktop"));
}

TEST(Autostart, RewritesAnEntryTheUserSwitchedOff) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::filesystem::path program = "/opt/Brindle/brindle_desktop";
  ASSERT_TRUE(enable_autostart("Brindle", program));
  const auto entry_file = dir / "autostart/brindle.desktop";
  const std::string first = read_file(entry_file);
  EXPECT_NE(first.find("Name=Brindle\n"), std::string::npos);
  EXPECT_NE(first.find("Exec=\"/opt/Brindle/brindle_desktop\"\n"), std::string::npos);

  dir.write("autostart/brindle.desktop", first + "Hidden=true\nX-GNOME-Autostart-enabled=false\n");
  ASSERT_TRUE(enable_autostart("Brindle", program));
  // Equal to the first text means both added lines are gone, so the entry is written anew, not
  // merged.
  EXPECT_EQ(read_file(entry_file), first);
  ::unsetenv("XDG_CONFIG_HOME");
}
