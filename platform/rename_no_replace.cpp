/*
 * Renames within one directory without ever replacing the target, falling back to link-then-unlink
 * where renameat2 cannot.
 */
#include "platform/rename_no_replace.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace qn {

bool RenameNoReplace(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS means the flag is unsupported; any other errno, EEXIST included, is returned
  // as the answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dirFd, from, dirFd, to, 0) != 0) return false;
  ::unlinkat(dirFd, from, 0);
  return true;
}

}  // namespace qn
