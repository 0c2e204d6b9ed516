/*
 * Splits command lines into words and starts child programs through posix_spawn, turning a
 * ChildSetup into file actions and spawn attributes. StartProgramDetached spawns with default
 * settings and hands the pid to ReapWhenEnded, whose detached thread waits on that one child.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

// The process's own environment, passed when setup.environment is unset.
extern char** environ;

namespace qn {

// A quote sets inWord without adding a character, so `a "b c" ""` gives three words: a, b c and an
// empty one.
std::vector<std::string> SplitCommandWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

namespace {

// The pointers point into the strings of `items`, so `items` must outlive the result and stay
// unresized; the final null ends argv or envp.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int SpawnChild(const std::vector<std::string>& argv, const ChildSetup& setup, pid_t* pid) {
  if (argv.empty()) return ENOENT;
  // A number below 3 would replace standard input, output or errors.
  if (setup.passedFd >= 0 && setup.passedAs < 3) return EINVAL;
  // posix_spawn takes mutable char pointers, so argv is copied into strings this call owns.
  std::vector<std::string> words = argv;
  std::vector<char*> args = CStrings(words);
  std::vector<std::string> envWords = setup.environment.value_or(std::vector<std::string>{});
  std::vector<char*> env = CStrings(envWords);
  char** envp = setup.environment ? env.data() : environ;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!setup.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, setup.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in order, so errors go to the output file opened just before.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  int firstClosed = 3;
  if (setup.passedFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.passedFd, setup.passedAs);
    // The dup2 is queued first, so closing 3 up to passedAs-1 cannot lose its source; with
    // passedAs 5, 3 and 4 are closed and closefrom starts at 6.
    for (int fd = 3; fd < setup.passedAs; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    firstClosed = setup.passedAs + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  const char* file = setup.program.empty() ? args[0] : setup.program.c_str();
  pid_t child = -1;
  const int rc = setup.searchPath
                     ? ::posix_spawnp(&child, file, &actions, &attr, args.data(), envp)
                     : ::posix_spawn(&child, file, &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The pid is written only when the spawn succeeded.
  if (rc == 0 && pid != nullptr) *pid = child;
  return rc;
}

void ReapWhenEnded(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Retries after a signal; the loop ends once the child is reaped or waitpid fails another
      // way.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended program stays a zombie until we end.
  }
}

bool StartProgramDetached(const std::string& program, std::string* error) {
  pid_t pid = -1;
  const int rc = SpawnChild({program}, ChildSetup{}, &pid);
  if (rc != 0) {
    if (error != nullptr) *error = std::strerror(rc);
    return false;
  }
  ReapWhenEnded(pid);
  return true;
}

}  // namespace qn
