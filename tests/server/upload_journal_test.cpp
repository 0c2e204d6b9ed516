// The journal of files that uploads are writing: what it still lists after a
// kill, and what the next start removes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "server/core/upload_journal.h"
#include "support/scoped_root.h"

namespace {

namespace fs = std::filesystem;

TEST(UploadJournal, ListsWhatWasMadeAndNotForgotten) {
  struct Case {
    const char* what;
    std::string journal;
    std::vector<qn::OpenUpload> open;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"made", "+/a/QNS1.TMP\n+/b/QNSx\n", {{"/a/QNS1.TMP", ""}, {"/b/QNSx", ""}}},
      {"forgotten", "+/a\n+/b\n-/a\n", {{"/b", ""}}},
      {"made again after it went", "+/a\n-/a\n+/a\n", {{"/a", ""}}},
      {"a line cut by the kill", "+/a\n+/b", {{"/a", ""}}},
      {"forgetting what was never made", "-/a\n+/b\n", {{"/b", ""}}},
      {"lines too short or of no kind", "\n+\n*x\n+/c\n", {{"/c", ""}}},
      {"named, the temporary file gone", "+/d/QNS1.TMP\n=Lib\t/d/up.txt\n-/d/QNS1.TMP\n", {{"/d/up.txt", "Lib"}}},
      {"named, its rows written", "=Lib\t/d/up.txt\n-/d/up.txt\n", {}},
      {"a tab in the path", "=Lib\t/d/a\tb\n", {{"/d/a\tb", "Lib"}}},
      {"named without owner, path or tab", "=\t/d/x\n=Lib\t\n=Lib/d/y\n", {}},
      {"a named line cut by the kill", "=Lib\t/d/up.txt", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(qn::OpenUploadFiles(c.journal), c.open) << c.what;
}

TEST(UploadJournal, TheNextStartRemovesWhatAKilledServerWasWriting) {
  qn::test::ScopedRoot root;
  const fs::path dir = qn::paths::ProgramDir();
  fs::create_directories(dir);
  RemoveLeftoverUploadFiles();  // as at start: forgets another root's journal
  const auto make = [&](const char* name) {
    std::ofstream(dir / name) << "part";
    return (dir / name).string();
  };
  const std::string done = make("QNS000001.TMP");
  const std::string cut = make("QNS000002.TMP");
  const std::string reserved = make("QNSabcdef");
  JournalUploadFile(done);
  JournalUploadFile(cut);
  JournalUploadFile(reserved);
  ForgetUploadFile(done);  // it took its name, say
  // The process dies here: nothing more is written.
  RemoveLeftoverUploadFiles();
  EXPECT_TRUE(fs::exists(done));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(reserved));
  EXPECT_FALSE(fs::exists(dir / "uploads.journal"));

  // Uploads that all ended leave a journal that lists nothing.
  const std::string next = make("QNS000003.TMP");
  JournalUploadFile(next);
  ForgetUploadFile(next);
  EXPECT_EQ(fs::file_size(dir / "uploads.journal"), 0u);
  RemoveLeftoverUploadFiles();
  EXPECT_TRUE(fs::exists(next));
}

// A server that always has an upload open never sees its journal empty: it
// still lists no more than the open files and a bounded tail.
TEST(UploadJournal, StaysSmallWhileUploadsOverlapWithoutEnd) {
  qn::test::ScopedRoot root;
  const fs::path dir = qn::paths::ProgramDir();
  fs::create_directories(dir);
  RemoveLeftoverUploadFiles();
  const auto make = [&](const std::string& name) {
    std::ofstream(dir / name) << "part";
    return (dir / name).string();
  };
  std::string open = make("QNS000000.TMP");
  JournalUploadFile(open);
  const std::string named = make("named.txt");
  JournalNamedUpload("Lib", named);
  for (int i = 1; i <= 5000; ++i) {
    const std::string next = make("QNS" + std::to_string(i) + ".TMP");
    JournalUploadFile(next);
    ForgetUploadFile(open);
    fs::remove(open);
    open = next;
  }
  EXPECT_LT(fs::file_size(dir / "uploads.journal"), 8192u);
  // The process dies here: the open ones are what its next start settles.
  SetNamedUploadCheck("Lib", [](const std::string&) { return false; });
  RemoveLeftoverUploadFiles();
  EXPECT_FALSE(fs::exists(open));
  EXPECT_FALSE(fs::exists(named));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
  SetNamedUploadCheck("Lib", nullptr);
}

// A name that cannot be listed (here the journal cannot be opened; a full
// disk does the same) must not be taken: a kill would leave it unknown.
TEST(UploadJournal, ANameThatCannotBeListedIsRefused) {
  qn::test::ScopedRoot root;
  const fs::path dir = qn::paths::ProgramDir();
  fs::create_directories(dir);
  RemoveLeftoverUploadFiles();
  const std::string named = (dir / "named.txt").string();
  fs::create_directory(dir / "uploads.journal");
  EXPECT_FALSE(JournalNamedUpload("Lib", named));
  fs::remove(dir / "uploads.journal");
  EXPECT_TRUE(JournalNamedUpload("Lib", named));
  EXPECT_TRUE(JournalNamedUpload("Lib", named)) << "listed already";
  ForgetUploadFile(named);
  EXPECT_EQ(fs::file_size(dir / "uploads.journal"), 0u);
  RemoveLeftoverUploadFiles();
}

// Named files whose rows are there or not are settled end to end (the file
// library's tests); here, those whose owner cannot tell.
TEST(UploadJournal, ANamedFileNobodyCouldSettleIsAskedAboutAtTheNextStart) {
  qn::test::ScopedRoot root;
  const fs::path dir = qn::paths::ProgramDir();
  fs::create_directories(dir);
  RemoveLeftoverUploadFiles();
  const auto make = [&](const char* name) {
    std::ofstream(dir / name) << "whole";
    return (dir / name).string();
  };
  const std::string unreadable = make("unreadable.txt");
  const std::string unowned = make("unowned.txt");
  bool databaseUp = false;
  SetNamedUploadCheck("Lib", [&](const std::string&) -> bool {
    if (!databaseUp) throw std::runtime_error("the database is down");
    return false;
  });
  JournalNamedUpload("Lib", unreadable);
  JournalNamedUpload("Gone", unowned);
  // The process dies here; its next start cannot settle either.
  RemoveLeftoverUploadFiles();
  EXPECT_TRUE(fs::exists(unreadable));
  EXPECT_TRUE(fs::exists(unowned));
  std::ifstream in(dir / "uploads.journal");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(qn::OpenUploadFiles(text), (std::vector<qn::OpenUpload>{{unreadable, "Lib"}, {unowned, "Gone"}}));

  databaseUp = true;
  SetNamedUploadCheck("Gone", [](const std::string&) { return false; });
  RemoveLeftoverUploadFiles();
  EXPECT_FALSE(fs::exists(unreadable));
  EXPECT_FALSE(fs::exists(unowned));
  SetNamedUploadCheck("Lib", nullptr);
  SetNamedUploadCheck("Gone", nullptr);
}

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A file system of its own, small enough to fill, over the program
// directory for the object's life.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(16 * kPage) + ",mode=0700";
    m_mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  fs::path m_dir;
  bool m_mounted = false;
};

// Fills the disk; the file goes with `Free`.
class Filler {
 public:
  explicit Filler(const fs::path& file) : m_file(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(512, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    m_full = errno == ENOSPC;
    if (fd >= 0) ::close(fd);
  }
  bool full() const { return m_full; }
  void Free() { fs::remove(m_file); }

 private:
  fs::path m_file;
  bool m_full = false;
};

// A line the full disk cut short must not take the next line with it: the
// named upload listed after it is still settled by the next start.
TEST(UploadJournal, ALineAFullDiskCutLeavesTheNextWhole) {
  qn::test::ScopedRoot root;
  const fs::path dir = qn::paths::ProgramDir();
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here (needs root)";
  RemoveLeftoverUploadFiles();
  const fs::path journal = dir / "uploads.journal";
  const std::string named = (dir / "named.txt").string();
  std::ofstream(named) << "whole";
  // Lines until the next one would pass the end of the journal's page: with
  // the disk full, only its start fits there.
  const auto upload = [&](int i) { return (dir / ("QNS" + std::to_string(100000 + i) + ".TMP")).string(); };
  const size_t lineSize = upload(0).size() + 2;
  int uploads = 0;
  for (; uploads == 0 || fs::file_size(journal) % kPage + lineSize <= kPage; ++uploads) JournalUploadFile(upload(uploads));
  Filler filler(dir / "filler");
  ASSERT_TRUE(filler.full());
  JournalUploadFile(upload(uploads));
  filler.Free();
  ASSERT_TRUE(JournalNamedUpload("Lib", named));

  std::ifstream in(journal);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<qn::OpenUpload> open = qn::OpenUploadFiles(text);
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open.back().path, named);
  EXPECT_EQ(open.back().owner, "Lib");
  // The process dies here; its next start finds the rows were never written.
  SetNamedUploadCheck("Lib", [](const std::string&) { return false; });
  RemoveLeftoverUploadFiles();
  EXPECT_FALSE(fs::exists(named));
  SetNamedUploadCheck("Lib", nullptr);
}

}  // namespace
