/*
 * Checks before a program works that QN_ROOT names an existing folder, saying on standard error
 * why not and returning false otherwise. The registry file under the configuration folder is then
 * tested by opening it and reading one byte; a problem there is only reported, and Check still
 * returns true.
 */
#include "platform/installation_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace qn::installation {

namespace {

void Say(const std::string& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
  std::fflush(stderr);
}

// The reason the registry file cannot be read, or empty when it can (or is
// not there: a missing registry is an empty one).
std::string RegistryProblem(const std::filesystem::path& file) {
  struct stat st {};
  // A registry that does not exist is no problem: ENOENT gives the empty string.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char byte;
  // Opening is not enough: a folder at that path opens, and only the read fails, with EISDIR.
  const bool readable = ::read(fd, &byte, 1) >= 0;
  const int error = errno;
  ::close(fd);
  return readable ? "" : std::strerror(error);
}

}  // namespace

bool Check(const std::string& program) {
  const std::filesystem::path root = paths::Root();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const int error = errno;
    Say(program, "the installation folder " + root.string() + " (QN_ROOT) " +
                     (error == ENOENT ? std::string("does not exist.")
                                      : "cannot be reached: " + std::string(std::strerror(error)) + "."));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Say(program, "the installation folder " + root.string() + " (QN_ROOT) is not a folder.");
    return false;
  }
  const std::filesystem::path registry = paths::ConfigDir() / "registry.reg";
  const std::string problem = RegistryProblem(registry);
  // Only reported; the check still passes.
  if (!problem.empty()) Say(program, "the registry file " + registry.string() + " cannot be read: " + problem + ".");
  return true;
}

}  // namespace qn::installation
