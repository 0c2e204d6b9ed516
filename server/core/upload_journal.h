// The files uploads are writing (their temporary files, the names they
// reserve) are listed in a journal in the program directory until each is
// renamed into place or removed. A server killed in the middle of uploads
// leaves them behind; its next start removes whatever the journal still
// lists. A file that takes its name before the rows that make it known are
// written stays listed, under the service that made it, until the rows are
// committed; the next start asks that service whether they were.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An upload made the file; it is to go if the server dies before
// ForgetUploadFile.
void JournalUploadFile(const std::string& path);
// The file is about to take its name, its rows still to be written: it is
// to go if the server dies before ForgetUploadFile, unless the check `owner`
// set finds its rows at the next start. False when it could not be listed
// (a full disk, say): the file must not take its name then.
bool JournalNamedUpload(const std::string& owner, const std::string& path);
// The file took its final name (its rows, if any, are written) or was
// removed.
void ForgetUploadFile(const std::string& path);

// How a start settles a named file a killed server left: true when its rows
// are there (the file stays), false when not (it goes). One that throws
// cannot tell: the file stays, listed for the start after.
using NamedUploadCheck = std::function<bool(const std::string& path)>;
void SetNamedUploadCheck(const std::string& owner, NamedUploadCheck check);

// At start, before any upload: removes the files a killed server left
// (settling named ones with their owners' checks), then the journal.
void RemoveLeftoverUploadFiles();

namespace qn {

struct OpenUpload {
  std::string path;
  // Of a named file; empty for a file being written.
  std::string owner;
  bool operator==(const OpenUpload&) const = default;
};

// What a journal's text lists as made and not forgotten, in the order they
// were made. A line cut short by the kill counts for nothing.
std::vector<OpenUpload> OpenUploadFiles(std::string_view journal);

}  // namespace qn
