#include "core/model/config.hpp"
#include "core/model/task_store.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <random>

namespace brindle {
namespace {

// Damaged files must give a value or an error, never a crash, whatever the damage.
std::vector<std::string> mutations(const std::string& original, int count) {
  std::mt19937 rng(12345);
  static const char chars[] = "{}[]\",:\\0123456789-+.eEtrufalsn \n\t'=#\xC3\xA9\xFF";
  const std::string alphabet(chars, sizeof chars); // the final NUL included
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s = original;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
      case 0:
        s[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, 1, alphabet[rng() % alphabet.size()]);
        break;
      default:
        s.resize(at);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string golden(const char* name) {
  return test::read_file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests/core/model/golden" /
                         name);
}

TEST(MutatedInput, TaskFileReaderNeverCrashes) {
  int refused = 0;
  for (const auto& text : mutations(golden("tasks.json"), 3000)) {
    auto store = parse_task_store("tasks.json", text);
    refused += !store;
    if (store) { // whatever was read is written back in the canonical layout and reads back
      EXPECT_EQ(parse_task_store("tasks.json", store->to_file_text())->tasks(), store->tasks());
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(MutatedInput, ConfigReaderNeverCrashes) {
  int refused = 0;
  for (const auto& text : mutations(golden("config.toml"), 3000)) {
    auto config = parse_config(text);
    refused += !config;
    if (config) { // whatever was read can be written and read back
      EXPECT_EQ(parse_config(*config_to_toml(*config)).value(), *config);
    }
  }
  EXPECT_GT(refused, 0);
}

} // namespace
} // namespace brindle
