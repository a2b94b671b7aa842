/*
 * Decodes what the page posts and decides whether it may run. parse_bridge_call yields the command
 * and its arguments, authorize_bridge_call judges the command, the window and the page's address,
 * and parse_dialog_open_args reads the picker's options. Parsing does not authorize anything, so
 * the caller has to pass the gate before acting on a call.
 */
#include "desktop/window/bridge.hpp"

#include <fmt/format.h>

namespace brindle::desktop {

Result<BridgeCall> parse_bridge_call(std::string_view message_json) {
  const auto json = nlohmann::json::parse(message_json, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return CoreError::json("a bridge message must be an object {cmd, args}");
  const auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string())
    return CoreError::json("a bridge message needs the command name `cmd`");
  // Absent and null `args` both leave this empty object in place, so a call returned from here
  // holds an object in `args`.
  BridgeCall call{cmd->get<std::string>(), nlohmann::json::object()};
  if (const auto args = json.find("args"); args != json.end() && !args->is_null()) {
    if (!args->is_object())
      return CoreError::json("the `args` of a bridge message must be an object");
    call.args = *args;
  }
  return call;
}

bool is_own_page(std::string_view uri, std::string_view dev_origin) {
  const auto colon = uri.find(':');
  if (colon != std::string_view::npos && uri.substr(0, colon) == page_scheme &&
      uri.substr(colon, 3) == "://")
    return true;
  if (dev_origin.empty())
    return false;
  // The origin must end where the address's origin ends: "http://localhost:5183" must not
  // admit "http://localhost:51830" or "http://localhost:5183.example".
  std::string_view origin = dev_origin;
  // One trailing slash is dropped from the setting, so that the slash in the address is left for
  // the boundary test below.
  if (origin.ends_with('/'))
    origin.remove_suffix(1);
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                     uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

Result<void> authorize_bridge_call(std::string_view window_label, std::string_view page_uri,
                                   std::string_view cmd, std::string_view dev_origin) {
  // The first test that fails decides the message. Commands are allowed by name, so a new one
  // stays refused until it is added here.
  if (cmd != folder_picker_command)
    return CoreError::io(fmt::format("command {} is not allowed", cmd));
  if (window_label != main_window_label)
    return CoreError::io(fmt::format("command {} is not allowed in window {}", cmd, window_label));
  if (!is_own_page(page_uri, dev_origin))
    return CoreError::io(fmt::format("command {} is not allowed from {}", cmd, page_uri));
  return {};
}

Result<DialogOpenOptions> parse_dialog_open_args(const nlohmann::json& args) {
  DialogOpenOptions options;
  // `find` returns end() on a value that is not an object, so such `args` give the default
  // options, as absent or null ones do.
  const auto it = args.find("options");
  if (it == args.end() || it->is_null())
    return options;
  if (!it->is_object())
    return CoreError::json("dialog options must be an object");
  const auto& o = *it;
  // An absent or null field leaves `out` at its default, but a wrong type is an error:
  // "directory": "yes" fails rather than counting as false.
  auto flag = [&](const char* name, bool& out) -> Result<void> {
    const auto f = o.find(name);
    if (f == o.end() || f->is_null())
      return {};
    if (!f->is_boolean())
      return CoreError::json(fmt::format("dialog option `{}` must be a boolean", name));
    out = f->get<bool>();
    return {};
  };
  auto text = [&](const char* name) -> Result<std::optional<std::string>> {
    const auto f = o.find(name);
    if (f == o.end() || f->is_null())
      return std::optional<std::string>{};
    if (!f->is_string())
      return CoreError::json(fmt::format("dialog option `{}` must be a text", name));
    return std::optional<std::string>{f->get<std::string>()};
  };
  if (auto r = flag("directory", options.directory); !r)
    return r.error();
  if (auto r = flag("multiple", options.multiple); !r)
    return r.error();
  auto title = text("title");
  if (!title)
    return title.error();
  // A missing title becomes empty text, which show_open_dialog replaces with its own wording.
  options.title = title->value_or("");
  auto default_path = text("defaultPath");
  if (!default_path)
    return default_path.error();
  options.default_path = *default_path;
  return options;
}

} // namespace brindle::desktop
