/*
 * Reads, parses and writes JSON with a few small types and compares exact values, fault texts and
 * positions. Owner, Color and Item describe themselves to the json library through overloads of
 * json_record and json_variants that take a json::For tag, and the tests then pass texts through
 * read, decode, parse or write. Parsing gives values that remember where they stood in the text;
 * decoding turns such values into the C++ type, and one test holds direct decoding to the outcome
 * of those two steps done apart. The fault texts are compared whole, so a changed wording or
 * column in the library shows up here.
 */
#include "core/util/json.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

// Nested in Item so that a fault inside it carries a path, as in "owner: missing field `name`".
// The defaulted comparison lets a test compare a whole Item at once.
struct Owner {
  std::string name;
  friend bool operator==(const Owner&, const Owner&) = default;
};
// The name given here is the one faults print, as in "expected struct Owner".
constexpr auto json_record(json::For<Owner>) {
  return json::record("Owner", json::required("name", &Owner::name));
}

enum class Color { Red, Green };
// Texts match by exact case, so "green" is refused. The fault lists the variants in the order of
// this table: "expected `Red` or `Green`".
inline auto json_variants(json::For<Color>) {
  return json::variants<Color>("Color", {{"Red", Color::Red}, {"Green", Color::Green}});
}

struct Item {
  std::string id;
  Owner owner;
  std::optional<std::uint64_t> number; // optional: may be absent from an object only
  std::vector<std::string> tags;       // defaulted
  // The record names no default of its own, so this initializer supplies it: a text without
  // "count" reads as 7. An explicit null is not absence and is refused as a type fault.
  std::uint32_t count = 7;             // defaulted
  friend bool operator==(const Item&, const Item&) = default;
};
// The order here is behaviour, not style. The array form takes its values in this order, writing
// puts the keys out in it, and of several missing fields the first one here is named. Moving an
// entry changes all three.
constexpr auto json_record(json::For<Item>) {
  return json::record("Item", json::required("id", &Item::id),
                      json::required("owner", &Item::owner),
                      json::optional("number", &Item::number), json::defaulted("tags", &Item::tags),
                      json::defaulted("count", &Item::count));
}

// Keys may come in any order, here "owner" before "id". The skipped "extra" repeats "deep" inside
// itself without a fault, since duplicates are refused for known fields and not for skipped ones.
TEST(JsonDecode, ReadsObjectsSkippingUnknownKeysAndFillingDefaults) {
  auto item = json::read<Item>(R"({"extra": {"deep": [1, {"x": null}], "deep": 2},
                                   "owner": {"name": "ann", "age": 3}, "id": "a"})");
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(*item, (Item{"a", {"ann"}, std::nullopt, {}, 7}));

  // A null "number" reads the same as a missing one. An empty name still counts as present, and an
  // explicit 0 for "count" must win over the default of 7.
  auto full =
      json::read<Item>(R"({"id":"b","owner":{"name":""},"number":null,"tags":["x"],"count":0})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Item{"b", {""}, std::nullopt, {"x"}, 0}));
}

TEST(JsonDecode, ReadsTheArrayFormInFieldOrder) {
  // Three values are enough because the two fields left over are defaulted. The optional third may
  // not be left out in this form, so a null has to hold its place; two values fail with "invalid
  // length 2" in the table below. An inner record may use either form, whatever the outer one
  // uses.
  auto item = json::read<Item>(R"(["a", ["ann"], 5])");
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(*item, (Item{"a", {"ann"}, 5, {}, 7}));
  auto all = json::read<Item>(R"(["a", {"name": "bo"}, null, ["t"], 9])");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Item{"a", {"bo"}, std::nullopt, {"t"}, 9}));
}

// Every message names the fault, the path to it and where the reader stood.
TEST(JsonDecode, FaultsNameKeyPathAndPosition) {
  // Columns start at 1 and a fault stands on the last character read. In {"id": 5} the 5 is the
  // eighth character, hence column 8, and a missing field is reported at the closing brace. Column
  // 0 means nothing was read on that line yet, as for an empty text or right after a raw line feed
  // inside a string.
  struct Case {
    const char* text;
    const char* message;
    // Data, the default, marks well-formed text that does not fit the type. Broken text is Syntax,
    // and so is an array with more values than the record has fields, although its text is well
    // formed.
    json::Error::Category category = json::Error::Category::Data;
  } cases[] = {
      {R"({"owner": {"name": "a"}})", "missing field `id` at line 1 column 24"},
      {"{\n  \"id\": \"a\",\n  \"owner\": {}\n}",
       "owner: missing field `name` at line 3 column 13"},
      {R"({"id": "a", "id": "b"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id": 5})", "id: invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "owner": "ann"})",
       "owner: invalid type: string \"ann\", expected struct Owner at line 1 column 26"},
      {R"({"id": "a", "owner": {"name": "b"}, "number": -1})",
       "number: invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"id": "a", "owner": {"name": "b"}, "number": 1.5})",
       "number: invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"id": "a", "owner": {"name": "b"}, "count": 4294967296})",
       "count: invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
      {R"({"id": "a", "owner": {"name": "b"}, "tags": "x"})",
       "tags: invalid type: string \"x\", expected a sequence at line 1 column 47"},
      {R"({"id": "a", "owner": {"name": "b"}, "tags": ["x", 1]})",
       "tags[1]: invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"({"id": "a", "owner": {"name": "b"}, "count": null})",
       "count: invalid type: null, expected u32 at line 1 column 49"},
      {"true", "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {R"(["a"])", "invalid length 1, expected struct Item with 5 elements at line 1 column 5"},
      {R"(["a", ["b"]])",
       "invalid length 2, expected struct Item with 5 elements at line 1 column 12"},
      {R"(["a", ["b"], 1, [], 2, 3])",
       "invalid length 6, expected struct Item with 5 elements at line 1 column 24",
       json::Error::Category::Syntax},
      {"", "EOF while parsing a value at line 1 column 0", json::Error::Category::Syntax},
      {R"({"id": "a",})", "trailing comma at line 1 column 12", json::Error::Category::Syntax},
      {R"({"id": "a"} x)", "trailing characters at line 1 column 13",
       json::Error::Category::Syntax},
      {"{\"id\": \"a\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
       json::Error::Category::Syntax},
      {R"({"id" "a"})", "expected `:` at line 1 column 7", json::Error::Category::Syntax},
      {R"({id: 1})", "key must be a string at line 1 column 2", json::Error::Category::Syntax},
      {R"({"id": "a")", "EOF while parsing an object at line 1 column 10",
       json::Error::Category::Syntax},
      {R"({"id": 01})", "invalid number at line 1 column 9", json::Error::Category::Syntax},
      {R"({"id": "\x"})", "invalid escape at line 1 column 10", json::Error::Category::Syntax},
      {R"({"id": "\ud800"})", "lone leading surrogate in hex escape at line 1 column 14",
       json::Error::Category::Syntax},
      {"{\"\xC3\xA9\": tru}", "expected ident at line 1 column 10", json::Error::Category::Syntax},
      {"{\"id\": \"\xC3\xA9\xFF\"}", "invalid unicode code point at line 1 column 10",
       json::Error::Category::Syntax},
      {R"({"a": 1e999})", "number out of range at line 1 column 11", json::Error::Category::Syntax},
  };
  // decode is used here because its error carries a category; the error from read, checked in the
  // next test, has a kind instead. The assertion must come before error() is looked at, and when
  // it fails it ends the test, leaving later cases unrun.
  for (const auto& c : cases) {
    auto item = json::decode<Item>(c.text);
    ASSERT_FALSE(item) << c.text;
    EXPECT_EQ(item.error().text(), c.message) << c.text;
    EXPECT_EQ(item.error().category(), c.category) << c.text;
  }
}

TEST(JsonDecode, MissingFieldsAreReportedInFieldOrderAfterTheWholeObject) {
  // "owner" is missing too, and the bad "count" comes later in the document: the type fault wins,
  // and among missing fields the first in field order is named.
  auto bad = json::read<Item>(R"({"count": "x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "count: invalid type: string \"x\", expected u32 at line 1 column 13");
  // Absence is certain only once the object ends, so the fault stands at the closing brace, column
  // 2.
  auto missing = json::read<Item>(R"({})");
  EXPECT_EQ(missing.error().display(), "missing field `id` at line 1 column 2");
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Json);
}

TEST(JsonDecode, ReadsTheLibraryTypes) {
  EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // One past the largest u64 is no longer held as an integer but as a floating point number. It
  // therefore fails as an invalid type and is printed rounded, while 4294967296 for a u32 is still
  // an integer and fails as an invalid value.
  EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(
      json::read<std::uint64_t>("18446744073709551616").error().display(),
      "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
  EXPECT_EQ(*json::read<double>("-1.5e2"), -150.0);
  // Too small a number becomes zero without a fault, unlike 1e999 in the table above, which is out
  // of range.
  EXPECT_EQ(*json::read<double>("1e-400"), 0.0);
  EXPECT_EQ(*json::read<std::set<std::string>>(R"(["b", "a", "b"])"),
            (std::set<std::string>{"a", "b"}));
  // In a map the later of two equal keys wins.
  EXPECT_EQ((*json::read<std::map<std::string, int>>(R"({"k": 1, "j": 0, "k": 2})")),
            (std::map<std::string, int>{{"j", 0}, {"k", 2}}));
  EXPECT_EQ(*json::read<Color>(R"("Green")"), Color::Green);
  EXPECT_EQ(json::read<Color>(R"("green")").error().display(),
            "unknown variant `green`, expected `Red` or `Green` at line 1 column 7");
  // Braces and capitals are accepted on reading, but the text form that comes back is lower case
  // without braces.
  EXPECT_EQ(json::read<Uuid>(R"("{67E55044-10B1-426F-9247-BB680E5FE0C8}")")->to_string(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(json::read<Uuid>(R"("67e55044")").error().display(),
            "invalid value: string \"67e55044\", expected a UUID at line 1 column 10");
  EXPECT_EQ(format_rfc3339(*json::read<Timestamp>(R"("2026-01-05T15:03:07+01:00")")),
            "2026-01-05T14:03:07Z");
  EXPECT_EQ(*json::read<std::string>(R"("\u00e9\ud83d\ude00\n\/")"), "\xC3\xA9\xF0\x9F\x98\x80\n/");
}

// The 129th open bracket is refused, so 128 levels are the most that can be open, and reading
// stops there instead of going down through the other brackets. The second text, 100 levels deep
// and properly closed, shows that ordinary nesting still passes.
TEST(JsonParse, RefusesDeepNestingWithoutExhaustingTheStack) {
  std::string deep(100000, '[');
  auto parsed = json::parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonParse, CountsColumnsInCharactersAndRestartsThemPerLine) {
  auto parsed = json::parse("{\r\n  \"\xC3\xA9t\xC3\xA9\": [1,\n 22]}");
  ASSERT_TRUE(parsed);
  const auto& member = parsed->members().at(0);
  EXPECT_EQ(member.key_end, (json::Position{2, 7}));
  EXPECT_EQ(member.value.begin(), (json::Position{2, 10}));
  EXPECT_EQ(member.value.items().at(1).begin(), (json::Position{3, 2}));
  EXPECT_EQ(member.value.items().at(1).end(), (json::Position{3, 3}));
  EXPECT_EQ(member.value.end(), (json::Position{3, 4}));
}

// Reading keeps only what the type looks at, and reads a list at the top item by item. That must
// change no outcome: every text reads to the same value, or fails with the same fault, as when
// the whole text is parsed first.
TEST(JsonDecode, KeepingOnlyWhatIsReadChangesNoOutcome) {
  // The reference path: the whole text is parsed with nothing left out, then decoded. The second
  // argument is an empty std::type_identity that only carries the type, and a parse fault is
  // wrapped as Decoded<T> so that both paths return the same type.
  auto whole = [](const char* text, auto type) {
    using T = typename decltype(type)::type;
    auto parsed = json::parse(text);
    return parsed ? json::decode_value<T>(*parsed) : json::Decoded<T>(parsed.error());
  };
  // The assertion returns from this lambda and not from the test, so the texts after a differing
  // one are still compared.
  auto same = [&](const char* text, auto type) {
    using T = typename decltype(type)::type;
    auto expected = whole(text, type);
    auto got = json::decode<T>(text);
    ASSERT_EQ(got.ok(), expected.ok()) << text;
    if (got.ok()) {
      EXPECT_EQ(*got, *expected) << text;
    } else {
      EXPECT_EQ(got.error().text(), expected.error().text()) << text;
      EXPECT_EQ(got.error().category(), expected.error().category()) << text;
    }
  };
  // Most of these put the trouble in a part that Item does not read. Skipping such a part must
  // still check its syntax, escapes and number range, or a broken text would be accepted.
  const char* items[] = {
      R"({"id":"a","owner":{"name":"n","x":[1,{"y":2}]},"junk":{"deep":[[[]]]},"tags":["t"]})",
      R"({"id":"a","owner":{"name":"n"},"junk":[1,2,}]})",        // syntax fault in skipped part
      R"({"id":"a","owner":{"name":"n"},"junk":"\u12G4"})",       // bad escape in skipped part
      R"({"id":"a","owner":{"name":"n"},"junk":1e999})",          // number out of range
      R"({"id":"a","owner":{"name":"n"},"junk":"a","junk":"b"})", // unknown keys repeat freely
      R"({"id":"a","owner":{"name":"n"},"id":"b"})",              // known ones do not
      R"({"id":{"k":[1,2,3]},"owner":{"name":"n"}})",             // container for a string
      R"({"id":"a","owner":["n",{"z":1}]})",                      // array form with extras
      R"({"id":"a","owner":{"name":"n"},"tags":{"a":"b"}})",      // map for a list
      R"(["a",{"name":"n"},null,["t"],1,{"extra":[1]}])",         // too many values
      R"({"owner":{"name":"n"},"junk":{}})",                      // missing field
  };
  for (const char* text : items)
    same(text, std::type_identity<Item>{});
  // The third text has two faults. An item-by-item reader meets the bad "id" first, but parsing
  // the whole text first reports the stray x, so the reader has to go on to the end before it may
  // settle on the type fault.
  const char* lists[] = {
      R"([{"id":"a","owner":{"name":"n"},"junk":[1]},{"id":"b","owner":{"name":"m"}}])",
      R"([{"id":"a","owner":{"name":"n"}},{"id":5,"owner":{"name":"m"}}])",   // fault in 2nd item
      R"([{"id":5,"owner":{"name":"m"}},{"id":"a","owner":{"name":"n"}} x])", // then syntax fault
      R"([{"id":5,"owner":{"name":"m"}},{"id":"a","owner":{"name":"n"}},])",
      R"([{"id":"a","owner":{"name":"n"}}] trailing)",
      R"({"id":"a","owner":{"name":"n"}})", // not a list at all
      R"("text")",
      "[]",
      " [ ] ",
      "[",
      "",
  };
  for (const char* text : lists)
    same(text, std::type_identity<std::vector<Item>>{});
}

TEST(JsonParse, AShapeKeepsOnlyTheMembersItNames) {
  std::string big_unknown = R"({"id":"a","owner":{"name":"n"},"blob":[)";
  // Each round leaves a comma behind, and the 0 added afterwards closes the list properly. Item
  // has no "blob", so none of this may be kept.
  for (int i = 0; i < 1000; ++i)
    big_unknown += R"({"k":"v"},)";
  big_unknown += R"(0],"tags":["t"]})";
  auto kept = json::parse(big_unknown, json::shape_of<Item>());
  ASSERT_TRUE(kept);
  std::vector<std::string> keys;
  for (const auto& member : kept->members())
    keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "owner", "tags"}));

  // A list at the top is handed over item by item, and reading stops keeping them on request.
  std::vector<std::size_t> seen;
  // The callback answers true for index 0 and false for index 1, so the item at index 2 is never
  // handed over and seen ends as 0, 1. The items lack "owner" and still pass, because a shape
  // selects members and does not check for required ones.
  auto rest = json::parse_items(R"([{"id":"a"},{"id":"b"},{"id":"c"}])", json::shape_of<Item>(),
                                [&](json::Value&& item, std::size_t index) {
                                  EXPECT_TRUE(item.is_object());
                                  seen.push_back(index);
                                  return index < 1;
                                });
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->has_value());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

TEST(JsonWrite, EncodesRecordsInFieldOrderWithNullForAbsentValues) {
  Item item{"x\"y", {"\xC3\xA9"}, std::nullopt, {"b", "a"}, 3};
  EXPECT_EQ(json::write(item),
            R"({"id":"x\"y","owner":{"name":"é"},"number":null,"tags":["b","a"],"count":3})");
  EXPECT_EQ(json::write(Color::Red), R"("Red")");
  // What is written reads back as the same value.
  EXPECT_EQ(*json::read<Item>(json::write(item, 2)), item);
}

TEST(JsonWrite, NeverThrowsOnInvalidUtf8) {
  // \xFF can never start a character and \xC3 is cut off by the end of the string, so they become
  // two replacement characters. The second key shows that keys are repaired in the same way as
  // values.
  OrderedJson value = {{"out", "ok\xFF\xC3"}, {"bad\xFE", 1}};
  EXPECT_EQ(dump_json(value), "{\"out\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"bad\xEF\xBF\xBD\":1}");
  EXPECT_EQ(dump_json(Json("\x01\x1f")), R"("\u0001\u001f")");
}

} // namespace
} // namespace brindle
