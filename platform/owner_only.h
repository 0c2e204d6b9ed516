// Folders and files of an installation that only its owner may open: the
// run-time state (run/quillnet) and the configuration (etc/quillnet). A lock
// that another account can open is one it can hold (flock needs read access
// only), and every start or registry write of ours would wait for it.
#pragma once
#include <filesystem>

namespace qn::owner_only {

// Creates the folder and its missing parents with mode 0700. When `tighten`,
// an existing folder of this account loses the access of its group and of
// others, and so do the files in it (what an earlier version made 0755 and
// 0644). False when the folder is not there afterwards.
bool EnsureDir(const std::filesystem::path& dir, bool tighten = false);

// The run-time folder of $QN_ROOT, made or tightened as above.
bool EnsureRunDir();

// Tightens both folders where they exist, making nothing: what an install
// does before it writes.
void TightenInstallation();

// Opens the file read-write, creating it with mode 0600; an existing file of
// this account loses its group's and others' access. -1 (errno set) when it
// cannot be opened.
int OpenFile(const std::filesystem::path& file);

// A listening local socket at `path` that only this account may connect
// to: bound under a name of its own beside it, made the owner's, then
// renamed over whatever lies at `path` (a socket a killed program left), so
// no moment exists in which another account finds it open. Flags as for
// socket(2) (SOCK_CLOEXEC always). -1 with errno set when it cannot be made
// (ENAMETOOLONG for a path too long for a local socket).
int ListenSocket(const std::filesystem::path& path, int backlog, int flags = 0);

}  // namespace qn::owner_only
