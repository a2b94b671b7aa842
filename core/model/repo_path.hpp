#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace brindle {

// Paths that check-out, release and revert hand to git-lfs: repository-relative, in git's normal
// form, so that the lock git-lfs takes or gives up is on exactly the path the task records.
// git-lfs tidies any other spelling ("./a", "a//b", "a/", "a/../b", and on Windows "a\b") into
// another name, and encodes invalid UTF-8 as U+FFFD, so such a path would leave a lock under a
// name the task does not know.
//
// Refused: the empty path; invalid UTF-8; control characters (C0, DEL, C1); an absolute path
// ("/x", or a drive "C:" in front); a backslash; an empty, "." or ".." segment (so no leading,
// doubled or trailing "/"); a ".git" segment in any letter case, which git never tracks. Also
// refused, as names Windows would make into another file's (a lock on them would leave the real
// file free): ":" anywhere, invisible format characters (a zero-width space), a name that ends in
// a dot or a space or begins with a space, and a device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9) with or without an extension. A path
// need not exist: a new file can be locked before its first commit. A leading "-" or a "*" is a
// file name like any other: every command takes paths after "--" and literally.
//
// Config "invalid path {path as a JSON string}: {reason}" for a refused path.
Result<void> validate_repo_path(std::string_view path);

// The path git-lfs makes of `path` before it reaches the server: "." segments, empty segments
// (a leading, doubled or trailing "/") and a ".." with the segment before it are dropped, so
// "./a//b/../c.psd" is "a/c.psd". Older builds recorded paths as they were asked for, so a task
// may hold "./y.psd" for the lock the server names "y.psd". An absolute path, one that climbs out
// of the repository and one that names nothing are given back as they are (git-lfs refuses them).
std::string normal_repo_path(std::string_view path);

// Whether one of the path's "/"-separated segments is ".." (a folder named "v1..2" is none).
bool has_parent_segment(std::string_view path);

} // namespace brindle
