#include "core/git/remote_address.hpp"

#include <gtest/gtest.h>

using namespace brindle;

TEST(RemoteAddress, AClonesOriginIsItsRepositoryWhateverTheSpelling) {
  struct Case {
    const char* origin;
    const char* server;
    bool same;
  };
  const Case cases[] = {
      {"https://git.example.com/team/game.git", "https://git.example.com", true},
      {"https://git.example.com/team/game", "https://git.example.com/", true},
      {"https://git.example.com/team/game.git/", "https://git.example.com", true},
      {"https://Ann:t0ken@GIT.Example.com/Team/Game.GIT", "https://git.example.com", true},
      {"https://git.example.com:443/team/game.git", "https://git.example.com", true},
      {"http://127.0.0.1:3000/team/game.git", "http://127.0.0.1:3000", true},
      {"https://git.example.com/gitea/team/game.git", "https://git.example.com/gitea/", true},
      {"git@git.example.com:team/game.git", "https://git.example.com", true},
      {"ssh://git@git.example.com:2222/team/game.git", "https://git.example.com", true},
      {"  https://git.example.com/team/game.git\n", "https://git.example.com", true},
      // Another repository, owner, server, port or server path.
      {"https://git.example.com/team/other.git", "https://git.example.com", false},
      {"https://git.example.com/bob/game.git", "https://git.example.com", false},
      {"https://git.example.org/team/game.git", "https://git.example.com", false},
      {"http://127.0.0.1:3001/team/game.git", "http://127.0.0.1:3000", false},
      {"http://git.example.com/team/game.git", "https://git.example.com", false},
      {"https://git.example.com/team/game.git", "https://git.example.com/gitea", false},
      {"https://git.example.com/x/team/game.git", "https://git.example.com", false},
      {"https://git.example.com/team/game/extra.git", "https://git.example.com", false},
      // Nothing that leads to a server.
      {"/srv/git/team/game.git", "https://git.example.com", false},
      {"file:///srv/git/team/game.git", "https://git.example.com", false},
      {"", "https://git.example.com", false},
      {"https://git.example.com/team/game.git", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_clone_of(c.origin, c.server, "team/game"), c.same) << c.origin << " " << c.server;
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
