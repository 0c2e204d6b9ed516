// The spool of letters for the relay: its file format read back from
// damaged and cut bytes without crashing or taking anything on trust, and
// the folder across a simulated kill (a new spool on the same folder):
// order, marks, unfinished writes, unreadable files set aside, modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "server/mail/relay_spool.h"
#include "server/mail/relay_spool_record.h"
#include "support/scoped_root.h"

namespace {

namespace fs = std::filesystem;
using qn::smtp::DecodeSpooledLetter;
using qn::smtp::EncodeSpooledLetter;
using qn::smtp::SpooledLetter;

SpooledLetter Letter(const std::string& subject, std::vector<std::string> recipients = {"x@far.example"}) {
  return {"ann", "Ann", subject, "Body of " + subject + "\r\n", std::move(recipients), 1700000000};
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(RelaySpoolRecord, DamagedOrCutBytesAreRefusedAndMarksNeverLoseAMessage) {
  const SpooledLetter letter = Letter("Three", {"a@far.example", "b@far.example", "c@far.example"});
  const std::string whole = EncodeSpooledLetter(letter);
  const size_t marks = qn::smtp::SpoolMarkOffset(letter, 0);
  ASSERT_EQ(whole.size(), marks + 3);

  // Every cut a kill or a full disk could leave.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::string why;
    EXPECT_FALSE(DecodeSpooledLetter(std::string_view(whole).substr(0, n), &why)) << n;
    EXPECT_FALSE(why.empty()) << n;
  }
  // Any byte of the letter itself changed.
  for (size_t at = 0; at < marks; ++at) {
    std::string bytes = whole;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    EXPECT_FALSE(DecodeSpooledLetter(bytes, nullptr)) << at;
  }

  const struct {
    const char* name;
    std::function<void(std::string&)> change;
    bool readable;
    std::vector<bool> done;
  } cases[] = {
      {"as written", [](std::string&) {}, true, {false, false, false}},
      {"second marked", [&](std::string& b) { b[marks + 1] = qn::smtp::kSpoolMarkDone; }, true,
       {false, true, false}},
      // A damaged mark leaves its message waiting: twice rather than never.
      {"mark damaged", [&](std::string& b) { b[marks + 2] = '\x7f'; }, true, {false, false, false}},
      {"a byte after the marks", [](std::string& b) { b += '\0'; }, false, {}},
      {"length past the end", [](std::string& b) { b[8] = '\xff'; b[9] = '\xff'; b[10] = '\xff'; b[11] = '\x7f'; },
       false, {}},
  };
  for (const auto& c : cases) {
    std::string bytes = whole;
    c.change(bytes);
    const auto decoded = DecodeSpooledLetter(bytes, nullptr);
    ASSERT_EQ(decoded.has_value(), c.readable) << c.name;
    if (!decoded) continue;
    EXPECT_EQ(decoded->done, c.done) << c.name;
    EXPECT_EQ(decoded->letter.recipients, letter.recipients) << c.name;
    EXPECT_EQ(decoded->letter.body, letter.body) << c.name;
    EXPECT_EQ(decoded->letter.posted, letter.posted) << c.name;
  }
}

class RelaySpoolTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return root_.path() / "QNSPOOL"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  qn::test::ScopedRoot root_;
};

// A start after a kill: what still waits comes back oldest first with its
// marks, whatever went out or was never acknowledged is gone, what cannot be
// read is set aside untouched, and new letters take later numbers.
TEST_F(RelaySpoolTest, AStartAfterAKillFindsWhatStillWaitsAndSetsAsideWhatCannotBeRead) {
  std::vector<uint64_t> numbers;
  {
    CRelaySpool spool(Dir().string());
    std::string error;
    ASSERT_TRUE(spool.Open(&error)) << error;
    for (const char* subject : {"First", "Second", "Third", "Cut", "Damaged"}) {
      numbers.push_back(spool.Keep(Letter(subject, {"a@far.example", "b@far.example"}), &error));
      ASSERT_NE(numbers.back(), 0u) << error;
    }
    spool.Done(numbers[0], 1);  // First: only a@ still waits
    spool.Done(numbers[1], 0);
    spool.Done(numbers[1], 1);  // Second: gone
    EXPECT_EQ(spool.GetKeptCount(), 4u);
    // Dropped without a word, as a kill drops it.
  }
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  for (const std::string& name : names) EXPECT_EQ(Mode(Dir() / name), 0600u) << name;
  const std::string cut = ReadAll(Dir() / names[2]);
  WriteAll(Dir() / names[2], cut.substr(0, cut.size() / 2));
  std::string damaged = ReadAll(Dir() / names[3]);
  damaged[20] = static_cast<char>(damaged[20] ^ 1);
  WriteAll(Dir() / names[3], damaged);
  // A write cut before its rename was never acknowledged; something else
  // under a spool name is never followed.
  WriteAll(Dir() / "00000000000000FF.RLY.TMP", "half");
  fs::create_symlink("/etc/passwd", Dir() / "0000000000000100.RLY");
  fs::permissions(Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);

  CRelaySpool spool(Dir().string());
  std::string error;
  ASSERT_TRUE(spool.Open(&error)) << error;
  EXPECT_EQ(Mode(Dir()), 0700u);
  // One spool at a time: a second server must not touch the first's letters.
  CRelaySpool second(Dir().string());
  EXPECT_FALSE(second.Open(&error));
  EXPECT_NE(error.find("held by another running server"), std::string::npos) << error;
  std::vector<std::string> problems;
  const std::vector<CRelaySpool::Kept> kept = spool.Load(&problems);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].spool.letter.subject, "First");
  EXPECT_EQ(kept[0].spool.done, (std::vector<bool>{false, true}));
  EXPECT_EQ(kept[1].spool.letter.subject, "Third");
  EXPECT_EQ(kept[1].spool.done, (std::vector<bool>{false, false}));
  ASSERT_EQ(problems.size(), 3u);
  for (const std::string& problem : problems) EXPECT_NE(problem.find("set aside as"), std::string::npos) << problem;
  EXPECT_EQ(Names(), (std::vector<std::string>{names[0], names[1], names[2] + ".BAD", names[3] + ".BAD",
                                               "0000000000000100.RLY.BAD"}));
  EXPECT_EQ(ReadAll(Dir() / (names[3] + ".BAD")), damaged);

  // The last mark of First removes its file.
  spool.Done(kept[0].letter, 0);
  EXPECT_EQ(spool.GetKeptCount(), 1u);
  EXPECT_FALSE(fs::exists(Dir() / names[0]));
  EXPECT_GT(spool.Keep(Letter("New"), &error), 0x100u);
}

// A letter is never written over another file, and a letter the start
// could not read this time (here: no access) stays where it is for the next
// start instead of being set aside for good.
TEST_F(RelaySpoolTest, NoLetterIsReplacedOrSetAsideForAFailureThatMayPass) {
  {
    CRelaySpool spool(Dir().string());
    std::string error;
    ASSERT_TRUE(spool.Open(&error)) << error;
    // Not loaded: the spool does not know the name is taken.
    WriteAll(Dir() / "0000000000000001.RLY", "another letter");
    const uint64_t number = spool.Keep(Letter("New"), &error);
    EXPECT_EQ(number, 2u) << error;
    EXPECT_EQ(ReadAll(Dir() / "0000000000000001.RLY"), "another letter");
    fs::remove(Dir() / "0000000000000001.RLY");
    std::vector<std::string> problems;
    ASSERT_EQ(spool.Load(&problems).size(), 1u);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root can try a letter this account cannot read";
  const fs::path letter = Dir() / "0000000000000002.RLY";
  const std::string bytes = ReadAll(letter);
  // The folder is nobody's; the letter, root's alone, cannot be read by him.
  ASSERT_EQ(::chown(Dir().c_str(), 65534, 65534), 0);
  fs::permissions(root_.path(), fs::perms(0755));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    CRelaySpool spool(Dir().string());
    std::string error;
    if (!spool.Open(&error)) ::_exit(101);
    std::vector<std::string> problems;
    if (!spool.Load(&problems).empty() || problems.size() != 1) ::_exit(102);
    ::_exit(problems[0].find("left in place") != std::string::npos ? 0 : 103);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(letter), bytes);
  EXPECT_FALSE(fs::exists(Dir() / "0000000000000002.RLY.BAD"));
}

}  // namespace
