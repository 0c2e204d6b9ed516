/*
 * Starts the server programs under test in a private root and watches them through /proc.
 * FindFreePort picks a loopback port, and WriteRegistry writes the settings file the server reads
 * below that root. ServerProcess::Start spawns the program and polls /proc/net/tcp until its port
 * listens. IsRunning reaps the child and keeps its exit status in m_status, which Wait and Stop
 * then return. ResidentBytes and CpuSeconds sample any process by pid.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qn::test {

namespace {

// Whether the port can be bound on the loopback now.
bool Bindable(uint16_t& port) {
  // Binds a throwaway socket to show the port is free right now; the socket is closed again before
  // returning.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // getsockname reads the bound port back, so a request for port 0 returns the port the kernel
  // chose through the reference.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) port = ntohs(address.sin_port);
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t FindFreePort() {
  // Below the kernel's ephemeral range: a port it hands out for bind(0) is
  // also the local port of the next outgoing connection of any test running
  // beside this one, which would then hold it when the server binds.
  unsigned low = 32768, high = 60999;
  // When the file is missing the defaults stay; when it cannot be parsed, low falls back to 32768.
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  constexpr unsigned kFirst = 10000;
  // Random picking runs only when at least 1000 ports lie between 10000 and the ephemeral range.
  // With the default 32768 the picks come from 10000..32767.
  if (low > kFirst + 1000) {
    // Seeding with the pid as well keeps test processes started together from drawing the same
    // sequence.
    thread_local std::mt19937 pick{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    std::uniform_int_distribution<unsigned> spread(kFirst, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      uint16_t port = static_cast<uint16_t>(spread(pick));
      if (Bindable(port)) return port;
    }
  }
  // After 200 busy picks, or with no room below the range, the kernel's own choice is taken; 0
  // when even that bind fails.
  uint16_t port = 0;
  return Bindable(port) ? port : 0;
}

namespace {
// Escapes backslashes and double quotes for the export format, so a\b becomes "a\\b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string StringLine(const std::string& name, const std::string& text) {
  return Quoted(name) + "=" + Quoted(text);
}

std::string DwordLine(const std::string& name, uint32_t value) {
  char buffer[32];
  // Eight lowercase hex digits, so 31249 gives dword:00007a11. The name is written without
  // escaping.
  std::snprintf(buffer, sizeof buffer, "dword:%08x", value);
  return "\"" + name + "\"=" + buffer;
}

void WriteRegistry(const std::string& root, const RegistrySections& sections) {
  const std::filesystem::path dir = std::filesystem::path(root) / "etc/quillnet";
  std::filesystem::create_directories(dir);
  // The file is rewritten from scratch on each call. Sections come out in the map's sorted order,
  // each after a blank line.
  std::ofstream out(dir / "registry.reg", std::ios::trunc);
  out << "REGEDIT4\n";
  for (const auto& [section, lines] : sections) {
    if (section.rfind("HKEY_", 0) == 0)
      out << "\n[" << section << "]\n";
    else
      out << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo\\Quillnet Server\\" << section << "]\n";
    for (const std::string& line : lines) out << line << "\n";
  }
}

bool IsPortListening(uint16_t port) {
  char wanted[8];
  // Matches the local-address field of /proc/net/tcp, which ends in the port as four uppercase hex
  // digits; port 8080 gives ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is the kernel's listening state. Only IPv4 sockets are listed in this file.
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return true;
  }
  return false;
}

uint64_t SendQueueBytes(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // A listener's tx_queue is its backlog's limit, not bytes.
    if (state == "0A" || local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    // The field is "tx_queue:rx_queue" in hex; the part before the colon is summed, so
    // "00000400:00000000" adds 1024.
    total += std::strtoull(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
  }
  return total;
}

ServerProcess::~ServerProcess() {
  if (m_pid > 0) Stop(SIGKILL, 5000);
}

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& root, uint16_t port, int timeoutMs) {
  const std::string path = std::string(QN_BIN_DIR) + "/" + program;
  m_stderrPath = root + "/" + program + ".stderr";
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("QN_ROOT=", 0) != 0) environment.emplace_back(*e);
  environment.push_back("QN_ROOT=" + root);
  std::vector<char*> envp;
  // These pointers point into `environment` and `argStrings`, which must outlive the posix_spawn
  // call.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is truncated on each start, so StderrText shows only this run's output.
  posix_spawn_file_actions_addopen(&actions, 2, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    m_pid = -1;
    return false;
  }
  // A fresh status for this child, so no exit code of an earlier run leaks into Wait or Stop.
  m_status = -1;
  if (port == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsPortListening(port)) return true;
    // A program that dies before it listens fails at once, and IsRunning has already recorded its
    // exit status.
    if (!IsRunning()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the process is left running; Stop or the destructor ends it.
  return false;
}

bool ServerProcess::IsRunning() {
  if (m_pid <= 0) return false;
  int status = 0;
  // WNOHANG reaps the child if it has ended without blocking. Afterwards m_pid is -1, so later
  // calls return the saved status.
  const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
  if (done == m_pid) {
    // A signal death is coded as 128 plus the signal, so SIGKILL gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_pid = -1;
    return false;
  }
  return true;
}

int ServerProcess::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (IsRunning()) {
    // Returns -1 on timeout while the process still runs; m_status stays as it was.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_status;
}

int ServerProcess::Stop(int signal, int timeoutMs) {
  if (!IsRunning()) return m_status;
  ::kill(m_pid, signal);
  // If the signal does not end the process within the time, SIGKILL follows with five more seconds
  // of waiting.
  if (Wait(timeoutMs) >= 0) return m_status;
  ::kill(m_pid, SIGKILL);
  Wait(5000);
  return m_status;
}

std::string ServerProcess::StderrText() const {
  std::ifstream in(m_stderrPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB, so "VmRSS:    2048 kB" gives 2097152. stoull skips the blanks and stops
    // at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold blanks or ')', so the last ')' marks where the
  // fixed fields begin. A vanished process gives empty text and 0.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // utime and stime are in clock ticks; 250 ticks at 100 ticks per second is 2.5 seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qn::test
