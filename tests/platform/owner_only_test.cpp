// Listening sockets only their owner may reach: any path a local socket can
// take is taken, born the owner's, over whatever a killed program left.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/owner_only.h"
#include "support/scoped_root.h"

namespace {

namespace fs = std::filesystem;

TEST(OwnerOnlySocket, EveryPathThatFitsIsTakenTheOwnersOnly) {
  qn::test::ScopedRoot root;
  const fs::path dir = root.path() / "run";
  fs::create_directories(dir);
  constexpr size_t kMost = sizeof(sockaddr_un{}.sun_path) - 1;
  ASSERT_LT(dir.native().size() + 24, kMost);
  // The longest name that fits, and one character more.
  const std::string longest = std::string(kMost - dir.native().size() - 1, 'c');
  for (const std::string& name : {std::string("x.sock"), longest}) {
    const fs::path path = dir / name;
    std::ofstream(path) << "left by a killed program";
    const int fd = qn::owner_only::ListenSocket(path, 4);
    ASSERT_GE(fd, 0) << path.native().size() << " " << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(fd);
    fs::remove(path);
  }
  EXPECT_EQ(qn::owner_only::ListenSocket(dir / (longest + "c"), 4), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(fs::is_empty(dir)) << "no bound name stays behind";
}

}  // namespace
