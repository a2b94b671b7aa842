#include "core/git/remote_address.hpp"

#include <gtest/gtest.h>

using namespace brindle;

// The repository's owner/name decides; the host, port, scheme and server path lead to it in
// many ways (an ssh host apart from the web host, an ssh `Host` alias, localhost for 127.0.0.1,
// http for https, a proxy's path), and the configured server's spelling is only one of them.
TEST(RemoteAddress, AClonesOriginIsItsRepositoryWhateverTheSpelling) {
  struct Case {
    const char* origin;
    bool same;
  };
  const Case cases[] = {
      {"https://git.example.com/team/game.git", true},
      {"https://git.example.com/team/game", true},
      {"https://git.example.com/team/game.git/", true},
      {"https://Ann:t0ken@GIT.Example.com/Team/Game.GIT", true},
      {"https://git.example.com:443/team/game.git", true},
      {"http://127.0.0.1:3000/team/game.git", true},
      {"http://localhost:3000/team/game.git", true},
      {"http://git.example.com/team/game.git", true},
      {"https://git.example.com/gitea/team/game.git", true},
      {"git@git.example.com:team/game.git", true},
      {"git@ssh.example.com:team/game.git", true},
      {"gamehost:team/game.git", true},
      {"ssh://git@git.example.com:2222/team/game.git", true},
      {"ssh://git@ssh.example.com/Team/Game.git/", true},
      {"  https://git.example.com/team/game.git\n", true},
      // Another repository or owner, whatever the server.
      {"https://git.example.com/team/other.git", false},
      {"https://git.example.com/bob/game.git", false},
      {"git@git.example.com:bob/game.git", false},
      {"https://git.example.com/game.git", false},
      {"https://git.example.com/team/game/extra.git", false},
      {"https://git.example.com/team-game.git", false},
      // Nothing that leads to a server.
      {"/srv/git/team/game.git", false},
      {"file:///srv/git/team/game.git", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_clone_of(c.origin, "team/game"), c.same) << c.origin;
}

TEST(RemoteAddress, ShownWithoutUserNameOrPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://ann:t0ken@git.example.com/team/game.git", "https://git.example.com/team/game.git"},
      {"https://ann@git.example.com:3000/a@b", "https://git.example.com:3000/a@b"},
      {"ssh://git@git.example.com/team/game.git", "ssh://git.example.com/team/game.git"},
      {"https://git.example.com/team/game.git", "https://git.example.com/team/game.git"},
      {"git@git.example.com:team/game.git", "git@git.example.com:team/game.git"},
      {"/srv/git/game.git", "/srv/git/game.git"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(without_credentials(url), shown);
}
