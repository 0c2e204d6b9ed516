/*
 * Measuring helpers shared by the benches. Summarise turns latencies into a count, a rate and
 * percentiles, and Spawn and RunCapture start external tools. CountSyscalls and CountMallocs both
 * go through WatchWhile: it makes a temporary file, starts strace or perf on a pid, runs the load,
 * stops the tool with SIGINT, parses the file and removes it. The redis part starts a private
 * redis-server on a free port, sends it single RESP commands, and reads redis-benchmark's CSV
 * output into the same Figures.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_process.h"

extern char** environ;

namespace qn::bench {

namespace {

// Nearest rank below with no interpolation: the index is p times (size - 1), truncated. For 10
// values p = 0.99 gives index 8 (8.91), the second largest; empty input gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

// Sorts the caller's vector in place; a duration of zero or less gives a rate of 0.
Figures Summarise(std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.count = static_cast<long>(latencies.size());
  f.rps = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
  f.p50Ms = Percentile(latencies, 0.50);
  f.p99Ms = Percentile(latencies, 0.99);
  return f;
}

// An anchor of zero or less gives 0 instead of a division, so a failed anchor run makes its ratio
// 0.
double Ratio(double ours, double anchor) { return anchor > 0 ? ours / anchor : 0; }


// argv points into the strings of args, which outlive the call. The program is looked up on PATH,
// stdout and stderr go to /dev/null, and stdin is inherited. The caller must reap the returned
// pid; -1 means the spawn failed.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

// The command runs through the shell and only its stdout is collected, with the exit status
// dropped. A popen failure gives an empty string, which callers cannot tell from empty output.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

namespace {

// Runs `tool` (its arguments; "-o <file>" is added) attached to a process
// while `load` runs, stops it with SIGINT and hands its output file to
// `read`; `load` runs whatever happens.
void WatchWhile(std::vector<std::string> tool, const std::function<void()>& load,
                const std::function<void(std::FILE*)>& read) {
  // mkstemp rewrites the X's in place, so the array must be writable; without a file the load
  // still runs but nothing is measured.
  char path[] = "/tmp/qn-watch-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    load();
    return;
  }
  ::close(fd);
  tool.insert(tool.end(), {"-o", path});
  // If the tool cannot be spawned, the load runs alone and read is never called.
  const pid_t watcher = Spawn(tool);
  // The tool attaches to every thread before it counts; give it that moment.
  if (watcher > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  load();
  if (watcher > 0) {
    ::kill(watcher, SIGINT);
    // waitpid lets the tool finish writing its report before the file is opened.
    int status = 0;
    ::waitpid(watcher, &status, 0);
    if (std::FILE* in = std::fopen(path, "r")) {
      read(in);
      std::fclose(in);
    }
  }
  ::unlink(path);
}

}  // namespace

// strace -c -f counts calls across every thread of pid; measured stays false when nothing was
// counted, as when strace is missing or may not attach.
SyscallCounts CountSyscalls(pid_t pid, const std::function<void()>& load) {
  SyscallCounts counts;
  WatchWhile({"strace", "-c", "-f", "-p", std::to_string(pid)}, load, [&](std::FILE* in) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall" rows between
    // two dashed lines, then the total.
    char line[512];
    int dashes = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) {
      if (std::strncmp(line, "------", 6) == 0) {
        ++dashes;
        continue;
      }
      // Only rows between the first and second dashed lines are taken, and the total row after the
      // second is skipped. The total is summed here instead.
      if (dashes != 1) continue;
      std::vector<std::string> fields;
      for (char* token = std::strtok(line, " \t\n"); token != nullptr; token = std::strtok(nullptr, " \t\n"))
        fields.emplace_back(token);
      // A row has five fields, or six when the errors column is filled; calls is the fourth field
      // either way and the syscall name the last.
      if (fields.size() < 5) continue;
      const long calls = std::atol(fields[3].c_str());
      counts.calls.emplace_back(fields.back(), calls);
      counts.total += calls;
    }
  });
  // The most-called syscall comes first, which the top list of SyscallsPerRequest relies on.
  std::sort(counts.calls.begin(), counts.calls.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  counts.measured = counts.total > 0;
  return counts;
}

// Adds a uprobe on libc's malloc with perf probe, then counts its hits in pid with perf stat; -1
// when no count line was read.
long CountMallocs(pid_t pid, const std::function<void()>& load) {
  // The probe is filtered to the process perf watches: other processes'
  // allocations pass untouched.
  const std::string libc = RunCapture("ldconfig -p | awk '/libc.so.6 .*x86-64/ {print $NF; exit}'");
  // The first x86-64 libc.so.6 path ldconfig lists, cut at its newline, or a fixed path when it
  // lists none.
  const std::string path = libc.empty() ? "/lib/x86_64-linux-gnu/libc.so.6" : libc.substr(0, libc.find('\n'));
  RunCapture("perf probe -q -x " + path + " --add malloc 2>/dev/null");
  long count = -1;
  WatchWhile({"perf", "stat", "-x", ",", "-e", "probe_libc:malloc", "-p", std::to_string(pid)}, load,
             [&](std::FILE* in) {
               // "count,unit,event,..." on the line naming the event.
               char line[512];
               // With -x , the count leads the line, and atol stops at the comma; a line naming
               // the event that does not start with a digit leaves count as it was.
               while (std::fgets(line, sizeof line, in) != nullptr)
                 if (std::strstr(line, "probe_libc:malloc") != nullptr && line[0] >= '0' && line[0] <= '9')
                   count = std::atol(line);
             });
  return count;
}

std::string SyscallsPerRequest(const SyscallCounts& counts, long requests, size_t top) {
  if (!counts.measured || requests <= 0) return "not measured (strace missing or not allowed)";
  const auto per = [&](long calls) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(calls) / static_cast<double>(requests));
    return std::string(text);
  };
  // With a total of 3000 calls over 1000 requests and top 1, the text reads "3.00 per request: "
  // followed by the most-called name and its own rate.
  std::string out = per(counts.total) + " per request:";
  for (size_t i = 0; i < counts.calls.size() && i < top; ++i)
    out += (i == 0 ? " " : ", ") + counts.calls[i].first + " " + per(counts.calls[i].second);
  return out;
}

// ---- redis ------------------------------------------------------------------

RedisServer::~RedisServer() { Stop(); }

// Each start takes a new free port and turns persistence off. It waits up to 300 checks 10 ms
// apart for the port to listen. On a false return the child may still run, and Stop in the
// destructor ends it.
bool RedisServer::Start() {
  port_ = test::FindFreePort();
  pid_ = Spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                "", "--appendonly", "no"});
  if (pid_ < 0) {
    std::fprintf(stderr, "redis-server did not start (bash scripts/install-bench-deps)\n");
    return false;
  }
  for (int i = 0; i < 300 && !test::IsPortListening(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::IsPortListening(port_);
}

void RedisServer::Stop() {
  // A pid_ of zero or less means not running, so a second Stop, as from the destructor, does
  // nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Opens one connection per command and sends the arguments as a RESP array of bulk strings:
// {"GET","k"} goes out as *2, $3, GET, $1, k, each followed by CRLF. Only the first reply line is
// read, byte by byte, and its CR is dropped; any failure gives an empty string.
std::string RedisServer::Call(const std::vector<std::string>& args) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string command = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args)
      command += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; after a short send no
    // reply is read.
    if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(command.size())) {
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    }
  }
  ::close(fd);
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  return reply;
}

// The figures are those of the last data line that parses; a run that printed none returns default
// Figures.
Figures RedisBenchmark(uint16_t port, const std::string& test, int clients, int requests) {
  const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                              " --csv -c " + std::to_string(clients) + " -n " +
                              std::to_string(requests) + " " + test + " 2>/dev/null";
  Figures f;
  const std::string out = RunCapture(command);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    // "name","rps","avg","min","p50","p95","p99","max"; the header names "test".
    if (line.empty() || line.rfind("\"test\"", 0) == 0) continue;
    std::vector<double> values;
    // Each value follows a quote-comma separator, and p + 3 skips it and the next field's opening
    // quote. The values come in the order rps, avg, min, p50, p95, p99, max, so indices 0, 3 and 5
    // are rps, p50 and p99.
    for (size_t p = line.find("\","); p != std::string::npos; p = line.find("\",", p + 2))
      values.push_back(std::atof(line.c_str() + p + 3));
    // A line with fewer than six values leaves f as it was.
    if (values.size() >= 6) {
      f.rps = values[0];
      f.p50Ms = values[3];
      f.p99Ms = values[5];
    }
  }
  return f;
}

Figures RedisBenchmarkFor(uint16_t port, const std::string& test, int clients, int seconds) {
  // A short probe run (5,000 requests for one client, else 20,000) measures the rate. The real run
  // is then sized to last about seconds, with a floor of 10,000 requests: at 80,000 requests/s for
  // 5 s it makes 400,000.
  const Figures probe = RedisBenchmark(port, test, clients, clients == 1 ? 5000 : 20000);
  const int requests = std::max(10000, static_cast<int>(probe.rps * seconds));
  return RedisBenchmark(port, test, clients, requests);
}

// The list holds 20 elements, so each LRANGE 0 19 returns all of them. Returns nullopt when
// redis-server does not start, and the server stops when it goes out of scope.
std::optional<Figures> RedisListRangeFor(int clients, int seconds) {
  RedisServer server;
  if (!server.Start()) return std::nullopt;
  std::vector<std::string> push = {"RPUSH", "key"};
  for (int i = 0; i < 20; ++i) push.push_back("element-" + std::to_string(i));
  server.Call(push);
  return RedisBenchmarkFor(server.port(), "LRANGE key 0 19", clients, seconds);
}

}  // namespace qn::bench
