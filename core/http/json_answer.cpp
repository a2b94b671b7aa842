/*
 * Judges from the label and the first byte whether an answer could be JSON, and words the error
 * for one that is not. read_json_answer runs the JSON reader first and asks may_be_json only after
 * that has failed, so a loose check is enough here.
 */
#include "core/http/json_answer.hpp"

#include "core/http/http_status.hpp"
#include "core/http/web_url.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>
#include <strings.h>

namespace brindle {
namespace {

// application/json, or a type of the "+json" family (application/problem+json, ...).
bool json_media_type(std::string_view content_type) {
  auto type = trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view json_type = "application/json";
  constexpr std::string_view json_suffix = "+json";
  auto ends_with = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && strncasecmp(type.data() + type.size() - suffix.size(),
                                                       suffix.data(), suffix.size()) == 0;
  };
  // The size test turns the suffix match into whole equality, ignoring case: "Application/JSON;
  // charset=utf-8" passes once its parameters are cut, "text/application/json" does not.
  return (type.size() == json_type.size() && ends_with(json_type)) || ends_with(json_suffix);
}

} // namespace

bool may_be_json(const HttpResponse& response) {
  if (!response.content_type.empty() && !json_media_type(response.content_type))
    return false;
  auto body = trim(response.body);
  // The characters that can begin an object, array, string, number, true, false or null.
  return !body.empty() &&
         std::string_view("{[\"-0123456789tfn").find(body.front()) != std::string_view::npos;
}

CoreError not_json_error(std::string_view asked_url, const HttpResponse& response) {
  std::string where = url_without_secrets(asked_url);
  if (!response.url.empty()) {
    auto answered = url_without_secrets(response.url);
    // Compared after stripping, so a redirect that changed only the query is not mentioned.
    if (answered != where)
      where += ", redirected to " + answered + ",";
  }
  std::string what = response.content_type.empty()
                         ? std::string("without a content type")
                         : "with " + cut_text(sanitize_utf8(response.content_type), 200);
  if (trim(response.body).empty())
    what = "with an empty body";
  return CoreError::json(fmt::format("the server did not answer with JSON: {} answered {} {}",
                                     where, status_with_reason(response.status), what));
}

} // namespace brindle
