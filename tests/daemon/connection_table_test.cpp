#include "daemon/api/connection_table.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace brindle::daemon::api;

TEST(ConnectionTable, TheLongestWaitingMakesRoomAndBusyOnesNever) {
  auto table = std::make_shared<ConnectionTable>(3);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) {
    return table->admit([&closed, name] { closed.push_back(name); });
  };
  auto a = admit("a");
  auto b = admit("b");
  auto c = admit("c");
  ASSERT_TRUE(a && b && c);

  // a is answering a request; b has waited longest of the rest.
  EXPECT_TRUE(a->busy());
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  EXPECT_FALSE(b->busy()); // its request, had one come meanwhile, is dropped
  EXPECT_EQ(table->size(), 3u);

  // Waiting again after its answer puts a at the back of the line.
  a->waiting();
  auto e = admit("e");
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "c"}));

  // With every place busy, a newcomer is refused and nobody is closed.
  EXPECT_TRUE(a->busy() && d->busy() && e->busy());
  EXPECT_FALSE(admit("f"));
  EXPECT_EQ(closed.size(), 2u);

  // A connection that ends frees its place; the displaced ones had already given theirs up.
  b.reset();
  c.reset();
  EXPECT_EQ(table->size(), 3u);
  d.reset();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE(admit("g"));
  EXPECT_EQ(closed.size(), 2u);
}

TEST(ConnectionTable, CapacityStaysBelowTheOpenFileLimit) {
  struct Case {
    std::size_t configured, file_limit, expected;
  };
  const Case cases[] = {
      {2048, 1'048'576, 2048}, // the configured number when descriptors are plenty
      {2048, 1024, 896},       // the usual soft limit: room kept for the rest of the service
      {2048, 150, 75},         // a small limit: half of it
      {16, 150, 16},           {2048, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_capacity(c.configured, c.file_limit), c.expected)
        << c.configured << " " << c.file_limit;
}
