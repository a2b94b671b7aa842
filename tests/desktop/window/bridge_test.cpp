/*
 * Checks the gate between web pages and native functions. A call is authorized by window label,
 * page address, command and development origin, its JSON is parsed into a command and arguments,
 * and the arguments are then read as dialog options. Both parsers are also given input they must
 * refuse.
 */
#include "desktop/window/bridge.hpp"

#include <gtest/gtest.h>

using namespace brindle::desktop;

TEST(Bridge, AllowsOnlyTheFolderPickerFromOurMainWindowPages) {
  struct Case {
    const char* window;
    const char* uri;
    const char* cmd;
    const char* dev_origin;
    bool allowed;
  };
  // Most refusals differ from the first row in one value. They call for exact matches: a scheme
  // inside a path, a longer scheme or a trailing space in the command is not enough. Port 51830
  // begins with 5183, so the development origin has to match up to its end and not just as a
  // prefix, while a missing final slash makes no difference. An empty origin turns that exception
  // off.
  const Case cases[] = {
      {"main", "brindle://localhost/", "plugin:dialog|open", "", true},
      {"main", "brindle://localhost/index.html?x#y", "plugin:dialog|open", "", true},
      {"other", "brindle://localhost/", "plugin:dialog|open", "", false},
      {"Main", "brindle://localhost/", "plugin:dialog|open", "", false},
      {"main", "http://127.0.0.1:48710/", "plugin:dialog|open", "", false},
      {"main", "https://example.com/brindle://", "plugin:dialog|open", "", false},
      {"main", "brindlex://localhost/", "plugin:dialog|open", "", false},
      {"main", "about:blank", "plugin:dialog|open", "", false},
      {"main", "brindle://localhost/", "plugin:dialog|save", "", false},
      {"main", "brindle://localhost/", "plugin:dialog|message", "", false},
      {"main", "brindle://localhost/", "plugin:shell|open", "", false},
      {"main", "brindle://localhost/", "plugin:process|exit", "", false},
      {"main", "brindle://localhost/", "plugin:updater|check", "", false},
      {"main", "brindle://localhost/", "plugin:autostart|enable", "", false},
      {"main", "brindle://localhost/", "plugin:dialog|open ", "", false},
      // The dev server counts only in development builds, and only its exact origin.
      {"main", "http://localhost:5183/", "plugin:dialog|open", "", false},
      {"main", "http://localhost:5183/", "plugin:dialog|open", "http://localhost:5183/", true},
      {"main", "http://localhost:5183", "plugin:dialog|open", "http://localhost:5183/", true},
      {"main", "http://localhost:51830/", "plugin:dialog|open", "http://localhost:5183/", false},
      {"main", "http://localhost:5183.evil.test/", "plugin:dialog|open", "http://localhost:5183/",
       false},
  };
  for (const auto& c : cases) {
    const auto r = authorize_bridge_call(c.window, c.uri, c.cmd, c.dev_origin);
    EXPECT_EQ(r.ok(), c.allowed) << c.window << " " << c.uri << " " << c.cmd;
  }
  // The refusal repeats the command, so the message alone tells which call was blocked.
  EXPECT_EQ(authorize_bridge_call("main", "brindle://localhost/", "plugin:shell|open", "")
                .error()
                .display(),
            "command plugin:shell|open is not allowed");
}

TEST(Bridge, ReadsCallsAndDialogOptions) {
  auto call = parse_bridge_call(R"({"cmd": "plugin:dialog|open", "args": {"options":
      {"directory": true, "multiple": false, "title": "Select your local project folder"}}})");
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->cmd, "plugin:dialog|open");
  auto options = parse_dialog_open_args(call->args);
  ASSERT_TRUE(options) << options.error().display();
  EXPECT_TRUE(options->directory);
  EXPECT_FALSE(options->multiple);
  EXPECT_EQ(options->title, "Select your local project folder");
  // An option that was not sent stays unset, which differs from an empty text.
  EXPECT_FALSE(options->default_path);

  // Arguments may be left out: the second parser accepts what the first one leaves in args and
  // falls back to false and an empty title.
  auto bare = parse_bridge_call(R"({"cmd": "plugin:dialog|open"})");
  ASSERT_TRUE(bare);
  auto defaults = parse_dialog_open_args(bare->args);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->directory);
  EXPECT_EQ(defaults->title, "");

  // A call must be an object with a text cmd, and args, when present, must be an object too.
  for (const char* bad : {"", "[]", "{}", R"({"cmd": 1})", R"({"cmd": "x", "args": [1]})"})
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  // These are valid JSON of the wrong type. "yes" is not turned into true, nor 5 into a title.
  for (const char* bad : {R"({"options": 1})", R"({"options": {"directory": "yes"}})",
                          R"({"options": {"title": 5}})"})
    EXPECT_FALSE(parse_dialog_open_args(nlohmann::json::parse(bad))) << bad;
}
