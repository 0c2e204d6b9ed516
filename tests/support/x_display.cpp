/*
 * Runs a private Xvfb as a child and learns its display number through a pipe on descriptor 3. It
 * keeps DISPLAY set for as long as the object lives and stops the server in the destructor. Window
 * queries and screenshots run xdotool and import as separate programs with a 30-second limit each.
 * Windows are matched by name exactly, never as patterns.
 */
#include "support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/deadline.h"
#include "support/service_helpers.h"

namespace qn::test {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kImport = "/usr/bin/import";

std::regex Exact(const std::string& text) {
  // Backslash-escapes every regex metacharacter so the name matches literally, so "a.b (1)"
  // becomes ^a\.b \(1\)$.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex("^" + std::regex_replace(text, special, R"(\$&)") + "$");
}

}  // namespace

bool XDisplay::ToolsAvailable() {
  for (const char* tool : {kXvfb, kXdotool, kImport})
    if (::access(tool, X_OK) != 0) return false;
  return true;
}

bool XDisplay::Start(int width, int height) {
  int fds[2];
  // Close-on-exec keeps both ends out of Xvfb except the write end, which the child places on
  // descriptor 3 itself.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Xvfb writes the display number it chose to descriptor 3.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args{kXvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The pid is taken before fork so the child can tell whether its parent died before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed on its time limit takes its display with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // dup2 onto itself would keep the close-on-exec mark.
    if (fds[1] == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(fds[1], 3);
    ::execv(kXvfb, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return false;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // Reading stops on timeout, at EOF, or at the newline after the number. EOF comes as soon as
    // Xvfb exits, because the parent's write end is already closed.
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // Without a number this returns false, but a running Xvfb is still stopped by the destructor
  // because pid_ is set.
  if (number.empty()) return false;
  name_ = ":" + number;
  display_.emplace("DISPLAY", name_);
  return true;
}

XDisplay::~XDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM gets ten seconds to take effect; then SIGKILL and a blocking reap.
  if (!svctest::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> XDisplay::Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  svctest::RunResult run = svctest::RunProgram(argv, std::chrono::seconds(30));
  // Any nonzero exit counts as failure, and its output is dropped.
  if (run.exitCode != 0) return std::nullopt;
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  return run.output;
}

std::vector<std::string> XDisplay::Windows(const std::string& name) {
  std::vector<std::string> found;
  const std::regex exact = Exact(name);
  // The pattern "." lists every visible window with a non-empty name, and each name is then
  // fetched and compared exactly. A failed search yields no windows.
  std::istringstream ids(Xdotool({"search", "--onlyvisible", "--name", "."}).value_or(""));
  for (std::string id; ids >> id;)
    if (std::regex_match(WindowName(id), exact)) found.push_back(id);
  return found;
}

std::vector<std::string> XDisplay::WaitWindows(const std::string& name, size_t count,
                                               std::chrono::milliseconds limit) {
  std::vector<std::string> found;
  svctest::WaitUntil(
      [&] {
        found = Windows(name);
        return found.size() == count;
      },
      limit);
  // The last list seen is returned even when the count was never reached, so callers must check
  // its size.
  return found;
}

std::optional<std::string> XDisplay::FindWindow(const std::string& name, std::chrono::milliseconds limit) {
  std::vector<std::string> found;
  if (!svctest::WaitUntil(
          [&] {
            found = Windows(name);
            return !found.empty();
          },
          limit))
    return std::nullopt;
  // The first matching id in xdotool's search order.
  return found.front();
}

std::string XDisplay::WindowName(const std::string& window) {
  return Xdotool({"getwindowname", window}).value_or("");
}

bool XDisplay::Screenshot(const std::string& path) {
  // Captures the root window, the whole screen, of this display only.
  return svctest::RunProgram({kImport, "-display", name_, "-window", "root", path}, std::chrono::seconds(30))
             .exitCode == 0;
}

}  // namespace qn::test
