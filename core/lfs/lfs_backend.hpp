#pragma once

#include "core/model/records.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

struct RawOwner {
  std::string name;
  friend bool operator==(const RawOwner&, const RawOwner&) = default;
};

// The endpoint named by the output of `git lfs env` ("Endpoint=<url> (auth=…)"): the default
// remote's, the one lock commands use. Lfs error when it names none.
Result<std::string> parse_lfs_env_endpoint(std::string_view env);

// One lock as git-lfs prints it.
struct RawLock {
  std::string id;
  std::string path;
  RawOwner owner;
  std::optional<std::string> locked_at;
  friend bool operator==(const RawLock&, const RawLock&) = default;
};

// The Git LFS lock operations on one working copy; calls block until git-lfs has finished.
class LfsBackend {
public:
  virtual ~LfsBackend() = default;
  // Every lock on the server, or an error: never an empty list for a listing the server did not
  // answer properly.
  virtual Result<std::vector<Lock>> list_locks() = 0;
  virtual Result<RawLock> lock(const std::string& path) = 0;
  // Gives up the lock on the path, whichever lock that is by then.
  virtual Result<void> unlock(const std::string& path, bool force) = 0;
  // Gives up exactly the lock with this id; fails when it is gone.
  virtual Result<void> unlock_id(const std::string& id, bool force) = 0;
  // The Git LFS endpoint the lock commands above talk to, as git-lfs works it out from the
  // copy's configuration (lfs.url, a committed .lfsconfig, the remote's address).
  virtual Result<std::string> lock_endpoint() = 0;
  // The lock on exactly this path, as the server answers when asked about the path alone; none
  // when it has none. A whole listing may miss a lock (pages that shift while it is read): this
  // answer is the proof. Never "none" for a question the server did not answer properly.
  virtual Result<std::optional<Lock>> lock_of(const std::string& path) = 0;
};

} // namespace brindle
