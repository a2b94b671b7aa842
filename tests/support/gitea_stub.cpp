#include "tests/support/gitea_stub.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle::test {

namespace {

// Joins the chunks of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1,
// 5 bytes are taken from 3, and the next size line starts at 1 + 2 + 5 + 2 = 10, where size 0 ends
// the loop. Sizes are hexadecimal, and stoul stops at the first character that is no hex digit,
// which skips a chunk extension after ";".
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos)
      break;
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0)
      break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// Repeats send until all bytes are taken, as one call may accept just a part. MSG_NOSIGNAL turns a
// closed peer into an error return, and so an exception, instead of a SIGPIPE that would end the
// test program.
void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("sending to the stub failed");
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace

HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& content_type) {
  int fd = connect_loopback(port);
  // "Connection: close" is what lets the read loop below treat the end of the connection as the
  // end of the answer, without looking at Content-Length.
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: " + content_type + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string response;
  try {
    write_all(fd, request);
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      response.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    // The descriptor is plain, with no owner to close it, so it is closed here before the error
    // goes on to the caller.
    throw;
  }
  ::close(fd);

  HttpAnswer answer;
  std::size_t head_end = response.find("\r\n\r\n");
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0)
    throw std::runtime_error("not an HTTP answer: " + response.substr(0, 80));
  // The checked prefix is 9 characters long, so in "HTTP/1.1 201 Created" the 3 characters from 9
  // are "201".
  answer.status = std::stoi(response.substr(9, 3));
  std::string head = response.substr(0, head_end);
  answer.body = head_end == std::string::npos ? "" : response.substr(head_end + 4);
  // Header names and the coding name ignore case, so the head is lowered for the search. The body
  // was copied out before this and keeps its case.
  for (auto& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    answer.body = dechunk(answer.body);
  return answer;
}

GiteaStub::GiteaStub(const std::string& user) {
  // git and git-lfs must reach 127.0.0.1 directly, whatever proxy the machine is set up with.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  std::string script = std::string(BRINDLE_SOURCE_DIR) + "/tests/gitea_stub/server.py";
  server_.emplace(ChildSpec{
      .argv = {"python3", script, "--port", "0", "--data", data_.path().string(), "--user", user},
      .read = ChildSpec::Stream::Stdout});
  // The first line is the port. Python can take many seconds to start on a busy machine; the
  // limit only keeps a broken stand-in from hanging the test.
  bool started = server_->wait_for_output("\n", std::chrono::seconds(300));
  // Copied now because the error message below still needs the text after server_ has been reset.
  auto printed = server_->output();
  try {
    // stoi stops at the line break, so "41873\n" gives 41873. Text that does not start with a
    // number throws and is handled as a failed start.
    if (started)
      port_ = std::stoi(printed);
  } catch (...) {
    started = false;
  }
  if (!started) {
    server_.reset();
    throw std::runtime_error("the Gitea stand-in did not start (printed '" + printed + "')");
  }
}

std::string GiteaStub::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string GiteaStub::clone_url(const std::string& full_name) const {
  return base_url() + "/" + full_name + ".git";
}

nlohmann::json GiteaStub::control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body, std::vector<int> expected) {
  // A null body is sent as no body at all, rather than as the JSON text "null".
  auto answer = http_request(port_, method, "/_control" + path, body.is_null() ? "" : body.dump());
  if (std::find(expected.begin(), expected.end(), answer.status) == expected.end())
    throw std::runtime_error(method + " /_control" + path + " answered " +
                             std::to_string(answer.status) + ": " + answer.body);
  // An empty answer becomes a null JSON value, since parsing an empty string would throw.
  return answer.body.empty() ? nlohmann::json() : answer.json();
}

void GiteaStub::create_repo(const std::string& full_name, const RepoSeed& seed) {
  // "alice/demo" has its slash at 5, which gives owner "alice" and name "demo". The name has to
  // contain a slash; further ones would stay in the second part.
  auto slash = full_name.find('/');
  nlohmann::json body = {{"owner", full_name.substr(0, slash)},
                         {"name", full_name.substr(slash + 1)}};
  if (!seed.files.empty())
    body["files"] = seed.files;
  if (!seed.lfs.empty())
    body["lfs"] = seed.lfs;
  if (seed.private_repo)
    body["private"] = true;
  control("POST", "/repos", body, {201});
}

nlohmann::json GiteaStub::seed_lock(const std::string& full_name, const std::string& path,
                                    const std::string& owner) {
  // Any status but 201 throws in control(), so a returned value means the server reported the lock
  // as created.
  return control("POST", "/repos/" + full_name + "/locks", {{"path", path}, {"owner", owner}},
                 {201})["lock"];
}

nlohmann::json GiteaStub::locks(const std::string& full_name) {
  return control("GET", "/repos/" + full_name + "/locks")["locks"];
}

std::vector<nlohmann::json> GiteaStub::requests(const std::string& method,
                                                const std::string& path) {
  // regex_search accepts a match anywhere in the path: "/locks" also finds "/locks/verify". Use ^
  // and $ to pin the whole path, and escape dots that are meant literally.
  const std::regex pattern(path);
  std::vector<nlohmann::json> found;
  // The log is const, so [] cannot add a missing key; each entry must carry "method" and "path",
  // and "status" for the two counters below.
  const nlohmann::json log = control("GET", "/log");
  for (const auto& entry : log["requests"])
    if (entry["method"] == method && std::regex_search(entry["path"].get<std::string>(), pattern))
      found.push_back(entry);
  return found;
}

std::size_t GiteaStub::held(const std::string& method, const std::string& path) {
  std::size_t n = 0;
  // Adds 1 for each entry that has a null status and no "dropped" key. Of three entries with
  // status 200, null, and null with "dropped", held() counts one and answered() counts one.
  for (const auto& entry : requests(method, path))
    n += entry["status"].is_null() && !entry.contains("dropped");
  return n;
}

std::size_t GiteaStub::answered(const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& entry : requests(method, path))
    n += !entry["status"].is_null();
  return n;
}

void clone_from_stub(const GiteaStub& stub, const std::string& full_name,
                     const std::filesystem::path& dest, const std::string& user) {
  // git is started in the parent folder and given just the last part of dest, so the parent has to
  // exist first.
  std::filesystem::create_directories(dest.parent_path());
  std::vector<std::string> args = {"clone", "-q", stub.clone_url(full_name),
                                   dest.filename().string()};
  // The stand-in takes any password.
  const std::string helper =
      "!f() { test \"$1\" = get && echo username=" + user + " && echo password=x; }; f";
  // The leading "!" makes git run the helper as a shell command with the operation appended, so f
  // sees "get" as $1 and prints the credentials; for "store" or "erase" it prints nothing. The -c
  // option belongs to git itself and must stand before "clone", hence the insert at the front.
  if (!user.empty())
    args.insert(args.begin(), {"-c", "credential.helper=" + helper});
  git(dest.parent_path(), args);
  // The -c setting lasted for the clone command alone. Writing the helper into the clone's own
  // configuration makes later fetches, pushes and LFS calls act as the same user.
  if (!user.empty())
    git(dest, {"config", "credential.helper", helper});
  // --local keeps the LFS settings in this clone's configuration instead of the user's global one.
  git(dest, {"lfs", "install", "--local"});
}

} // namespace brindle::test
