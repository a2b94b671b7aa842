/*
 * Follows a child process's output on its way to the log: LineCutter turns raw chunks into pieces,
 * relay_line turns a piece into one prefixed line, and relay_service_output drains a queue of
 * events into such lines. The first two tests are tables of input and expected result, and the
 * last one runs a ready-made queue through the relay, so no real process is started.
 */
#include "core/platform/piped_child.hpp"
#include "desktop/service/service_relay.hpp"

#include <gtest/gtest.h>

using brindle::platform::ChildEvent;
using brindle::platform::ChildEvents;
using brindle::platform::LineCutter;

TEST(ServiceRelay, CutsStreamsAtLineFeedsOrLoneCarriageReturns) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> pieces; // the last one comes from the end of the stream
  };
  const Case cases[] = {
      {{"listening\r\n"}, {"listening\r\n"}},
      {{"one\ntwo\n"}, {"one\n", "two\n"}},
      {{"par", "tial\nrest"}, {"partial\n", "rest"}},
      {{"progress 10%\rprogress 20%\r"}, {"progress 10%\r", "progress 20%\r"}},
      // A line feed in the buffer wins over an earlier carriage return.
      {{"a\rb\n"}, {"a\rb\n"}},
      // A carriage return that arrives alone is cut before its line feed shows up.
      {{"done\r", "\n"}, {"done\r", "\n"}},
      {{"", "\n\n"}, {"\n", "\n"}},
  };
  for (const auto& c : cases) {
    LineCutter cutter;
    std::vector<std::string> pieces;
    for (const auto& chunk : c.chunks)
      for (auto& p : cutter.feed(chunk))
        pieces.push_back(p);
    // The end of the stream releases what no line end has cut: after "par" and "tial\nrest" the
    // cutter still holds "rest". Where the input ends in a line end, finish() must give nothing,
    // or the comparison would see an extra piece.
    if (auto rest = cutter.finish())
      pieces.push_back(*rest);
    EXPECT_EQ(pieces, c.pieces) << c.chunks.front();
  }
}

TEST(ServiceRelay, FormatsOneLinePerPiece) {
  struct Case {
    std::string piece;
    std::string line;
  };
  const Case cases[] = {
      {"listening\r\n", "[brindled] listening"},
      {"\n", "[brindled] "},
      {"  indented \t\n", "[brindled]   indented"},
      {"bad \xff byte\n", "[brindled] bad \xef\xbf\xbd byte"},
      {"\x1b[32m INFO\x1b[0m ready\n", "[brindled] \x1b[32m INFO\x1b[0m ready"},
      {"wide space\xe3\x80\x80\n", "[brindled] wide space"}, // U+3000 is white space too
      {"no line end", "[brindled] no line end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brindle::desktop::relay_line(c.piece), c.line);
}

TEST(ServiceRelay, RelaysOutputOfBothStreamsAndIgnoresTheRest) {
  // The events are queued and the producer has signed off before the relay starts, so its loop can
  // run to the end on this one thread.
  ChildEvents events(1);
  events.push({ChildEvent::Kind::Stdout, "out\n", {}, {}});
  events.push({ChildEvent::Kind::Error, "read failed", {}, {}});
  events.push({ChildEvent::Kind::Stderr, "err\r\n", {}, {}});
  events.push({ChildEvent::Kind::Terminated, {}, 0, {}});
  events.producer_done();
  std::vector<std::string> lines;
  brindle::desktop::relay_service_output(events,
                                         [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"[brindled] out", "[brindled] err"}));
}
