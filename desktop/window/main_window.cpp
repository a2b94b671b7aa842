#include "desktop/window/main_window.hpp"

#include "desktop/window/bridge.hpp"
#include "desktop/window/folder_picker.hpp"

#include <map>
#include <webkit2/webkit2.h>

namespace brindle::desktop {
namespace {

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string dev_origin;
};

// Windows by label; an entry goes when its window is destroyed.
std::map<std::string, WindowEntry*, std::less<>>& windows() {
  static std::map<std::string, WindowEntry*, std::less<>> all;
  return all;
}

const PageFilesTable* served_pages = nullptr;

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return {};
  const auto path = url.find('/', scheme_end + 3);
  return url.substr(0, path);
}

// brindle://<any host>/<path>: the file of the page table, with its content type.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A path that does not unescape (an escaped NUL, say) names no file.
  char* path = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  const std::string key = page_key_for_path(path ? path : "");
  auto bytes = path && served_pages ? page_file(*served_pages, key) : std::nullopt;
  g_free(path);

  const int status = bytes ? 200 : 404;
  if (!bytes)
    bytes = std::string("not found");
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(
      response, status == 200 ? std::string(content_type_for(key)).c_str() : "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Only our own pages may be shown, in any frame; new windows are never opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
      !is_own_page(uri, entry->dev_origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

JSCValue* to_js(JSCContext* context, const nlohmann::json& value) {
  if (value.is_string())
    return jsc_value_new_string(context, value.get<std::string>().c_str());
  if (value.is_null())
    return jsc_value_new_null(context);
  return jsc_value_new_from_json(context, value.dump().c_str());
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  char* json = jsc_value_to_json(message, 0);
  auto call = parse_bridge_call(json ? json : "");
  g_free(json);
  if (!call) {
    reply_error(reply, call.error().display());
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(entry->view);
  if (auto allowed =
          authorize_bridge_call(entry->label, page ? page : "", call->cmd, entry->dev_origin);
      !allowed) {
    reply_error(reply, allowed.error().display());
    return TRUE;
  }
  auto options = parse_dialog_open_args(call->args);
  if (!options) {
    reply_error(reply, options.error().display());
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  show_open_dialog(entry->window, *options, [context, reply](nlohmann::json chosen) {
    JSCValue* value = to_js(context, chosen);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  windows().erase(entry->label);
  delete entry;
}

// The one web context of our windows, made on first use. Set for a single local page that stores
// nothing and never navigates, so that the web engine holds as little memory as it can.
WebKitWebContext* page_context(const PageFilesTable* pages) {
  served_pages = pages;
  static WebKitWebContext* context = nullptr;
  if (context)
    return context;
  // The page's files come from the program and it keeps no data of its own: website data stays
  // in memory, with no disk cache, cookie or storage databases opened.
  context = webkit_web_context_new_ephemeral();
  // No memory cache of loaded resources and no back-forward cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "brindle", serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page counts as a secure context; CORS-enabled, so its modules load and its
  // requests to the local service are ordinary cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "brindle");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brindle");
  return context;
}

} // namespace

std::vector<std::string> set_web_engine_environment() {
  struct Variable {
    const char* name;
    const char* value;
  };
  static constexpr Variable variables[] = {
      // The page's scripts are small and mostly wait for the service: they run interpreted,
      // without the JIT compilers, whose code and output cost the web engine's processes more
      // memory than they would save in time.
      {"JSC_useJIT", "false"},
      // The page is painted by the CPU (see the hardware acceleration policy below), so this
      // process needs no GL, yet three things would each start a GL driver in it: GTK to choose
      // its windows' visuals (unless an earlier program left its choice on the display), the
      // web engine to check that the web process could hand it GPU buffers, and the engine again
      // to find the GPU for the web process. With Mesa every driver links LLVM, and a driver
      // loaded costs this process some 25 MiB. (The web process still opens a driver of its
      // own: the engine requires one there.)
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // The engine has no word for "no GPU"; a path that names no device says it.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-gpu"},
  };
  std::vector<std::string> set;
  for (const auto& variable : variables) {
    if (g_getenv(variable.name))
      continue;
    g_setenv(variable.name, variable.value, TRUE);
    set.emplace_back(variable.name);
  }
  return set;
}

Result<GtkWindow*> create_main_window(const MainWindowOptions& options) {
  if (!options.pages && options.dev_url.empty())
    return CoreError::io("no page to show in the main window");
  if (windows().count("main"))
    return CoreError::io("a window labelled main already exists");

  auto* entry = new WindowEntry{"main", nullptr, nullptr,
                                options.dev_url.empty() ? "" : origin_of(options.dev_url)};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script carries the API token: only our own pages, top frame only, get it.
  std::vector<std::string> patterns = {"brindle://*/*"};
  if (!entry->dev_origin.empty())
    patterns.push_back(entry->dev_origin + "/*");
  std::vector<const char*> allow;
  for (const auto& p : patterns)
    allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      options.page_global_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "brindle",
                                                                              nullptr)) {
    g_object_unref(content);
    delete entry;
    return CoreError::io("the page bridge could not be registered");
  }
  g_signal_connect(content, "script-message-with-reply-received::brindle",
                   G_CALLBACK(on_bridge_message), entry);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(options.pages),
                              "user-content-manager", content, nullptr));
  g_object_unref(content);
  entry->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
  // Painted by the CPU into one buffer instead of composited with GL: the page is flat boxes and
  // text, and the compositor's GL surfaces and painting threads (on a software renderer where
  // there is no GPU) more than double the web process. The one effect lost is the blur behind
  // the dialog's dimmed backdrop, which only a compositor draws.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, !entry->dev_origin.empty());
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), entry);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = GTK_WINDOW(window);
  gtk_window_set_title(entry->window, "Brindle");
  gtk_window_set_default_size(entry->window, 840, 660);
  GdkGeometry min{};
  min.min_width = 560;
  min.min_height = 420;
  gtk_window_set_geometry_hints(entry->window, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), entry);
  windows()[entry->label] = entry;

  webkit_web_view_load_uri(entry->view,
                           options.dev_url.empty() ? page_origin : options.dev_url.c_str());
  gtk_widget_show_all(window);
  return entry->window;
}

GtkWindow* find_window(std::string_view label) {
  const auto it = windows().find(label);
  return it == windows().end() ? nullptr : it->second->window;
}

} // namespace brindle::desktop
