/*
 * Checks random UUIDs and the text forms that parsing accepts or refuses.
 */
#include "core/util/uuid.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace brindle {
namespace {

TEST(Uuid, RandomIdsAreVersion4WithTheStandardVariant) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid id = Uuid::random_v4();
    // The version is the high half of byte 6, which is also character 14 of the text, and the
    // variant is the top two bits of byte 8, which must be 10.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    std::string text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ReadsTheFourTextFormsInEitherCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Hyphenated, bare, braced and urn:uuid: forms all come back as the same hyphenated lower-case
  // text.
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
}

TEST(Uuid, RefusesOtherTexts) {
  // Hex digits may be capitals but the urn:uuid: prefix may not. The fourth text has the right
  // length of 36 with its hyphens in the wrong places.
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
        "67e5504410b1-426f-9247-bb680e5fe0c8-", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        " 67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_FALSE(Uuid::parse(text)) << text;
}

} // namespace
} // namespace brindle
