// The journal of files that uploads are writing: what it still lists after a
// kill, and what the next start removes.
#include <gtest/gtest.h>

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

}  // namespace
