/*
 * Builds the script that hands the page its address and token, and checks that no character in
 * them can break out of or alter the string literals. The first tests compare the quoted text with
 * exact expectations. The last one runs the generated script in node and reads the values back as
 * JSON, so the engine itself confirms the escapes.
 */
#include "core/platform/process.hpp"
#include "desktop/page/page_global.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using brindle::test::read_file;
using brindle::test::TempDir;

using brindle::desktop::page_global_script;
using brindle::desktop::quote_script_string;

TEST(PageGlobal, QuotesEachKindOfCharacter) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // Some literals are split because a C++ hex escape takes in all hex digits after it: "\xff"
  // directly followed by b would be read as one escape. The value with a NUL needs its length
  // given, or the string would end there.
  const Case cases[] = {
      {"127.0.0.1:48710", R"("127.0.0.1:48710")"},
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"it's", R"("it's")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      // NUL must not read as an octal escape together with the digit after it.
      {std::string("x\0"
                   "1",
                   3),
       R"("x\u{0}1")"},
      {"\x07\x1b[0m\x7f", R"("\u{7}\u{1b}[0m\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"}, // combining acute accent
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"}, // zero-width space (format character)
      {"a\xc2\xa0"
       "b\xe2\x80\xa8",
       R"("a\u{a0}b\u{2028}")"}, // no-break space, line separator
      {"caf\xc3\xa9 \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xf0\x9f\x94\x92\""},
      {"a\xff"
       "b\xe2\x82",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""}, // each invalid sequence: one U+FFFD
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_script_string(c.value), c.quoted) << c.value;
}

TEST(PageGlobal, ScriptDefinesBothFields) {
  EXPECT_EQ(page_global_script("127.0.0.1:48710", ""),
            R"(window.__BRINDLE__ = { addr: "127.0.0.1:48710", token: "" };)");
}

// The script runs in a JavaScript engine: evaluate it there, in sloppy and in strict mode, and
// check that both fields come back exactly as given.
TEST(PageGlobal, ScriptRoundTripsThroughAJavaScriptEngine) {
  // "\0" stands apart from "12" because C++ would read them together as the octal escape for a
  // newline.
  const std::string values[] = {
      std::string("\0"
                  "12",
                  3),
      R"(q"uo\te)",
      "tab\there\r\nnext",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "e\xcc\x81\xef\xbb\xbf",
      "\x01\x1f\x7f",
      "plain-token-0123",
  };
  TempDir dir;
  // Strict mode rejects old octal escapes as a syntax error while sloppy mode quietly accepts
  // them, so either mode can show a mistake the other hides.
  for (const char* mode : {"", "'use strict';\n"}) {
    // node has no window object of its own, so the script gets an empty one to assign to.
    std::string program = std::string(mode) + "const window = {};\nconst seen = [];\n";
    for (std::size_t i = 0; i < std::size(values); i += 2) {
      // Values are taken in pairs as address and token. With seven of them the last has no partner
      // and serves as both, which makes four scripts.
      const std::string& token = i + 1 < std::size(values) ? values[i + 1] : values[i];
      program += page_global_script(values[i], token) +
                 "\nseen.push([window.__BRINDLE__.addr, window.__BRINDLE__.token]);\n";
    }
    program += "process.stdout.write(JSON.stringify(seen));\n";
    const auto script = dir.write("global.js", program);
    auto run = brindle::platform::run_process({"node", {script.string()}, {}, {}});
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(run->success()) << run->err;
    const auto seen = nlohmann::json::parse(run->out);
    std::size_t k = 0;
    // The same pairing as above, with k counting the pairs: i = 4 belongs to seen[2].
    for (std::size_t i = 0; i < std::size(values); i += 2, ++k) {
      const std::string& token = i + 1 < std::size(values) ? values[i + 1] : values[i];
      EXPECT_EQ(seen[k][0].get<std::string>(), values[i]) << mode;
      EXPECT_EQ(seen[k][1].get<std::string>(), token) << mode;
    }
  }
}
