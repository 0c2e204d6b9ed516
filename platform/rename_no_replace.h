// A rename that never replaces what lies at the new name.
#pragma once
#include <fcntl.h>

namespace qn {

// Renames `from` to `to`, both relative to `dirFd` (AT_FDCWD for paths);
// false with errno EEXIST when `to` is taken, with the rename's errno
// otherwise. On a file system without RENAME_NOREPLACE a hard link, which
// refuses a taken name too, does it.
bool RenameNoReplace(int dirFd, const char* from, const char* to);

}  // namespace qn
