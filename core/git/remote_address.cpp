#include "core/git/remote_address.hpp"

#include "core/http/web_url.hpp"
#include "core/util/text.hpp"

namespace brindle {

namespace {

std::string repository_path(std::string_view path) {
  std::string lowered = to_lower(path);
  std::string_view rest = lowered;
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  if (rest.ends_with(".git"))
    rest.remove_suffix(4);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  return std::string(rest);
}

bool is_web(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// "user@host:path", git's short form for ssh: a ":" before any "/", and no "://".
std::optional<RemoteAddress> parse_short_ssh(std::string_view url) {
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon == std::string_view::npos || colon == 0 ||
      (slash != std::string_view::npos && slash < colon))
    return std::nullopt;
  std::string_view host = url.substr(0, colon);
  if (auto at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  if (host.empty())
    return std::nullopt;
  return RemoteAddress{to_lower(host), 0, repository_path(url.substr(colon + 1))};
}

} // namespace

std::optional<RemoteAddress> parse_remote_address(std::string_view url) {
  url = trim(url);
  if (url.find("://") == std::string_view::npos)
    return parse_short_ssh(url);
  auto parsed = parse_web_url(url);
  if (!parsed || !parsed->host || parsed->host->empty() || parsed->scheme == "file")
    return std::nullopt;
  RemoteAddress address{to_lower(*parsed->host), 0, repository_path(parsed->path)};
  if (is_web(parsed->scheme))
    address.port = parsed->port.value_or(parsed->scheme == "https" ? 443 : 80);
  return address;
}

namespace {

// The last two segments of a repository path: "git/owner/name" served under a server path and
// "owner/name" over ssh name the same repository.
std::string_view owner_and_name(std::string_view path) {
  auto last = path.rfind('/');
  if (last == std::string_view::npos)
    return path;
  auto before = path.substr(0, last).rfind('/');
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

} // namespace

bool is_clone_of(std::string_view origin_url, std::string_view full_name) {
  auto origin = parse_remote_address(origin_url);
  if (!origin)
    return false;
  // The host plays no part: an ssh host apart from the web host, an ssh `Host` alias, a name for
  // the same machine, http for https all reach the same repository. Its owner/name decides.
  std::string name = repository_path(full_name);
  return name.find('/') != std::string::npos && owner_and_name(origin->path) == name;
}

std::string without_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string(url);
  auto authority = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority);
  auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

} // namespace brindle
