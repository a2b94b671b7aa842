#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The page's only way into the program: window.webkit.messageHandlers.brindle.postMessage(
// {cmd, args}), answered with the command's JSON result or an error text.
namespace brindle::desktop {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view page_scheme = "brindle";
inline constexpr std::string_view folder_picker_command = "plugin:dialog|open";

struct BridgeCall {
  std::string cmd;
  nlohmann::json args;
};

// The message as the page posts it: an object with the text `cmd` and an optional `args` object.
Result<BridgeCall> parse_bridge_call(std::string_view message_json);

// Whether `uri` is one of our own pages: served from our scheme, or (development builds only)
// from the page's dev-server origin. `dev_origin` is empty in release builds.
bool is_own_page(std::string_view uri, std::string_view dev_origin);

// The gate every call passes: the folder picker, from window "main", on one of our own pages.
Result<void> authorize_bridge_call(std::string_view window_label, std::string_view page_uri,
                                   std::string_view cmd, std::string_view dev_origin);

struct DialogOpenOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;
};

// `args` of "plugin:dialog|open": {"options": {"directory", "multiple", "title", "defaultPath"}},
// every field optional.
Result<DialogOpenOptions> parse_dialog_open_args(const nlohmann::json& args);

} // namespace brindle::desktop
