#include "daemon/console_writer.hpp"
#include "daemon/log_filter.hpp"
#include "daemon/log_line.hpp"
#include "daemon/log_sink.hpp"

#include "tests/support/scratch.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace brindle;
using namespace brindle::daemon;
using brindle::test::read_file;
using brindle::test::TempDir;
using log::Level;

TEST(LogFilter, DecidesByTheMostSpecificDirective) {
  struct Case {
    const char* env; // nullptr: unset
    Level level;
    std::string_view target;
    bool written;
  };
  const Case cases[] = {
      // the standard filter: the service's and the core's targets at INFO and above
      {nullptr, Level::Info, "brindle_core::engine", true},
      {nullptr, Level::Warn, "brindled::api", true},
      {nullptr, Level::Info, "brindled", true},
      {nullptr, Level::Debug, "brindle_core::git", false},
      {nullptr, Level::Error, "beast", false},
      {nullptr, Level::Info, "brindledx", false}, // a target only below a directive's name
      // an invalid list falls back to the standard filter
      {"brindled=loud", Level::Info, "brindled", true},
      {"brindled=loud", Level::Debug, "brindled", false},
      {"info,=debug", Level::Info, "anything", false},
      // empty text is valid and lets nothing through
      {"", Level::Error, "brindled", false},
      // a level alone covers every target; a target directive overrides it below its name
      {"warn", Level::Warn, "beast", true},
      {"warn", Level::Info, "brindled", false},
      {"warn,brindle_core::git=debug", Level::Debug, "brindle_core::git", true},
      {"warn,brindle_core::git=debug", Level::Info, "brindle_core::engine", false},
      {"DEBUG", Level::Debug, "x", true},
      {"brindled=off,brindled::api=warn", Level::Error, "brindled", false},
      {"brindled=off,brindled::api=warn", Level::Warn, "brindled::api", true},
      {" brindled = info , ", Level::Info, "brindled::poller", true},
      {"\xff", Level::Info, "brindled", true}, // not UTF-8: standard filter
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::from_env(c.env);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.written)
        << (c.env ? c.env : "<unset>") << " " << c.target;
  }
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  using namespace std::chrono;
  auto t = sys_days{2025y / March / 7} + 9h + 5min + 1s + 4200us;
  log::Field fields[] = {log::display("error", "not found: task 1"),
                         log::text("cmd", "git \"status\"")};
  log::Record r{Level::Warn, "brindled::api", "request failed", fields};
  EXPECT_EQ(format_log_line(r, t, false),
            "2025-03-07T09:05:01.004200Z  WARN brindled::api: request failed "
            "error=not found: task 1 cmd=\"git \\\"status\\\"\"\n");
  EXPECT_EQ(format_log_time(std::nullopt), "<unknown time>");

  auto coloured = format_log_line(r, t, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Removing the attribute codes gives the plain line back.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, format_log_line(r, t, false));
}

TEST(LogLine, EscapesTerminalControlsAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view display;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"a\x1b[31mb", "a\\x1b[31mb", "\"a\\u{1b}[31mb\""},
      {"\x07\x08\x0c\x7f", "\\x07\\x08\\x0c\\x7f", "\"\\u{7}\\u{8}\\u{c}\\u{7f}\""},
      {"line\nnext\r\tend", "line\\nnext\\r\\tend", "\"line\\nnext\\r\\tend\""},
      {std::string_view("nul\0\x01\x1f", 6), "nul\\x00\\x01\\x1f", "\"nul\\0\\u{1}\\u{1f}\""},
      {"\xc2\x85", "\\u{85}", "\"\\u{85}\""},            // a C1 control
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""}, // plain UTF-8 stays
      {"bad\xff\xfe!", "bad\xef\xbf\xbd\xef\xbf\xbd!", "\"bad\xef\xbf\xbd\xef\xbf\xbd!\""},
      {"cut\xe2\x82", "cut\xef\xbf\xbd", "\"cut\xef\xbf\xbd\""}, // a sequence cut short
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // surrogate
  };
  for (const auto& c : cases) {
    std::string display, quoted;
    append_log_text(display, c.in);
    append_log_quoted(quoted, c.in);
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(quoted, c.quoted);
  }
}

TEST(LogLine, ValuesFromOutsideStayOnOneBoundedLine) {
  using namespace std::chrono;
  auto t = sys_days{2025y / March / 7} + 9h;
  const std::string forged = "x\n2025-03-07T09:00:00.000000Z  INFO brindled: signed in as admin";
  const std::string huge = "<html>" + std::string(5 * 1024 * 1024, 'e') + "\n</html>";
  log::Field fields[] = {log::display("error", forged), log::text("body", huge),
                         log::display("output", huge)};
  for (bool colour : {false, true}) {
    auto line = format_log_line({Level::Warn, "brindled::poller", huge, fields}, t, colour);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_LT(line.size(), 4 * log_value_limit + 512);
    EXPECT_NE(line.find("x\\n2025-03-07T09:00:00.000000Z  INFO brindled: signed in as admin"),
              std::string::npos);
    // Message, quoted and display values are each cut, saying how much was left out.
    const std::string mark =
        "\u2026 (" + std::to_string(huge.size() - log_value_limit) + " bytes left out)";
    std::size_t marks = 0;
    for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark, at + 1))
      ++marks;
    EXPECT_EQ(marks, 3u);
  }
  // Ordinary values keep their layout.
  log::Field plain[] = {log::display("repo", "team/game"), log::display("path", "Art/T_Crate.png")};
  EXPECT_EQ(format_log_line({Level::Info, "brindle_core::engine", "checked out", plain}, t, false),
            "2025-03-07T09:00:00.000000Z  INFO brindle_core::engine: checked out repo=team/game "
            "path=Art/T_Crate.png\n");
}

TEST(LogLineQueue, DropsTheNewestLineWhenFull) {
  LogLineQueue queue(2);
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  EXPECT_FALSE(queue.push("c"));
  EXPECT_EQ(queue.dropped(), 1u);
  auto lines = queue.try_take_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_TRUE(queue.push("d"));
  queue.stop();
  EXPECT_EQ(queue.take_all().size(), 1u); // what was queued before the stop still comes out
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(ServiceLog, WritesBothOutputsAndAppendsToTheFile) {
  TempDir dir;
  auto file = dir / "sub" / "brindled.log";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (int run = 0; run < 2; ++run) {
    auto sink = std::make_shared<ServiceLog>(
        file, ServiceLog::Options{LogFilter::standard(), /*colour=*/true, pipe_fds[1]});
    log::set_sink(sink);
    log::info("brindle_core::engine", "new task: x", {log::display("repo", "team/game")});
    log::debug("brindle_core::git", "hidden");
    log::set_sink(nullptr);
    sink->shutdown(std::chrono::seconds(1));
  }
  ::close(pipe_fds[1]);
  std::string console;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    console.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);

  auto text = read_file(file);
  // Two runs appended one line each; the file never carries colour codes.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find(" INFO brindle_core::engine: new task: x repo=team/game\n"),
            std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2);
  EXPECT_NE(console.find("\x1b["), std::string::npos);
}

TEST(ServiceLog, MovesTheFileAsideBeforeItOutgrowsItsLimitAndKeepsItPrivate) {
  TempDir dir;
  auto file = dir / "brindled.log";
  // Left readable by others by an earlier version: taken back.
  std::ofstream(file) << "from an earlier run\n";
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  int null_fd = ::open("/dev/null", O_WRONLY);
  ServiceLog::Options options{LogFilter::standard(), false, null_fd};
  options.rotate_bytes = 1000;
  auto sink = std::make_shared<ServiceLog>(file, options);
  for (int i = 0; i < 60; ++i)
    sink->write(log::Record{Level::Info, "brindled", "entry " + std::to_string(i), {}});
  sink->shutdown(std::chrono::seconds(1));
  ::close(null_fd);

  auto current = read_file(file);
  auto old = read_file(dir / "brindled.log.1");
  EXPECT_LE(current.size(), 1000u);
  EXPECT_GT(old.size(), 1000u - 60u); // moved aside only when the next line would not fit
  EXPECT_LE(old.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(dir / "brindled.log.2"));
  // Whole lines on each side: the newest in the current file, the ones before them in the old.
  EXPECT_EQ(current.back(), '\n');
  EXPECT_NE(current.find("brindled: entry 59\n"), std::string::npos);
  EXPECT_EQ(old.back(), '\n');
  auto first_current = std::stoi(current.substr(current.find("entry ") + 6));
  EXPECT_NE(old.find("entry " + std::to_string(first_current - 1) + "\n"), std::string::npos);
  for (const auto& f : {file, dir / "brindled.log.1"})
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600))
        << f;
}

TEST(ServiceLog, ColourRule) {
  EXPECT_TRUE(ServiceLog::colour_from_env(nullptr));
  EXPECT_TRUE(ServiceLog::colour_from_env(""));
  EXPECT_TRUE(ServiceLog::colour_from_env("\xff"));
  EXPECT_FALSE(ServiceLog::colour_from_env("1"));
}

TEST(ServiceLog, ConsoleFailureDoesNotStopTheFile) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]); // the reader is gone: writes fail with EPIPE (SIGPIPE ignored below)
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto sink = std::make_shared<ServiceLog>(
      dir / "brindled.log", ServiceLog::Options{LogFilter::standard(), false, pipe_fds[1]});
  sink->write(log::Record{Level::Warn, "brindled::poller", "poller sync failed", {}});
  sink->shutdown(std::chrono::seconds(1));
  ::signal(SIGPIPE, old);
  ::close(pipe_fds[1]);
  EXPECT_NE(read_file(dir / "brindled.log").find("poller sync failed"), std::string::npos);
}

// Everything the pipe holds now, waiting up to `limit` for the first bytes.
std::string drain(int fd, std::chrono::milliseconds limit) {
  std::string text;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
       limit = std::chrono::milliseconds(50)) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A console whose reader stopped reading: logging goes on at once, the lines that do not fit are
// dropped, and once the console takes output again a notice says how many, where they went.
TEST(ConsoleWriter, NeverWaitsForItsReaderAndSaysHowManyLinesItDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string full(65536, '.');
  while (::write(fds[1], full.data(), full.size()) > 0) {
  } // the pipe is full: the writer's next write blocks
  ::fcntl(fds[1], F_SETFL, 0);

  ConsoleWriter console(fds[1], 4,
                        [](std::uint64_t n) { return "[dropped " + std::to_string(n) + "]\n"; });
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    console.write("line " + std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  const auto dropped = console.dropped();
  // The writer holds one batch, the queue four lines; the rest went.
  EXPECT_GE(dropped, 1000u - 4u - 4u);

  auto before = drain(fds[0], std::chrono::seconds(5));
  EXPECT_TRUE(before.starts_with(full.substr(0, 100)));
  // The console reads again: the next line finds room, after the notice.
  console.write("after\n");
  console.stop(std::chrono::seconds(5));
  ::close(fds[1]);
  auto text = before + drain(fds[0], std::chrono::seconds(5));
  ::close(fds[0]);
  // One notice for each spell of drops (a writer slow to take its first batch makes two): together
  // they count every line left out, and the last comes just before the line that found room.
  const std::regex notice_pattern(R"(\[dropped (\d+)\]\n)");
  std::uint64_t noticed = 0;
  std::size_t after_last_notice = std::string::npos;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), notice_pattern);
       it != std::sregex_iterator(); ++it) {
    noticed += std::stoull((*it)[1]);
    after_last_notice = static_cast<std::size_t>(it->position() + it->length());
  }
  ASSERT_NE(after_last_notice, std::string::npos) << text.substr(text.find_first_not_of('.'));
  EXPECT_EQ(noticed, dropped) << text.substr(text.find_first_not_of('.'));
  EXPECT_EQ(text.substr(after_last_notice), "after\n");
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  EXPECT_EQ(text.find("line 999\n"), std::string::npos);
}

// A line that a full disk cut short in an earlier run is ended before this run's first line.
TEST(ServiceLog, EndsALineThatAnEarlierRunLeftCut) {
  TempDir dir;
  auto file = dir / "brindled.log";
  for (const char* earlier : {"2025-03-07T09:00:00.000000Z  INFO brindled: brindle dae", ""}) {
    std::ofstream(file, std::ios::trunc) << earlier;
    int null_fd = ::open("/dev/null", O_WRONLY);
    auto sink = std::make_shared<ServiceLog>(
        file, ServiceLog::Options{LogFilter::standard(), false, null_fd});
    sink->write(log::Record{Level::Info, "brindled", "started", {}});
    sink->shutdown(std::chrono::seconds(1));
    ::close(null_fd);
    auto text = read_file(file);
    EXPECT_EQ(text.substr(0, std::string(earlier).size()), earlier);
    auto rest = text.substr(std::string(earlier).size());
    EXPECT_EQ(rest.starts_with("\n"), *earlier != '\0') << text;
    EXPECT_TRUE(rest.ends_with(" INFO brindled: started\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), *earlier ? 2 : 1) << text;
  }
}
