// Private folders: a folder that only the user running the program can
// enter, for the server's published record and its local socket.
#pragma once

#include <string>

#include "quernhold/base/errors.h"

namespace quernhold::server::internal::priv {

// The folder is a symbolic link, another kind of file, or another user's.
extern const Error ErrNotOwnDir;

// Makes path (and missing parents, mode 0700) a directory of the current
// user with mode exactly 0700. Fails with "private <path>: ..." when it
// cannot be made or looked at, is not a directory of its own (a symbolic
// link, any other file), or belongs to another user.
Error Dir(const std::string& path);

}  // namespace quernhold::server::internal::priv
