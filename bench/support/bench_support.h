// What the load generators share: figures and percentiles, what a process
// costs, and the anchors (a redis-server of the bench's own,
// redis-benchmark). The members and their run loop: bench_server.h,
// request_load.h.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qn::bench {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  long failures = 0;
  // Requests measured.
  long count = 0;
};

// `latencies` in milliseconds, sorted here.
Figures Summarise(std::vector<double>& latencies, double seconds);
double Ratio(double ours, double anchor);


// Starts a program with its output thrown away; -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& args);
// Runs a shell command and returns what it printed on standard output.
std::string RunCapture(const std::string& command);

// The system calls a process made while `load` ran, counted by `strace -c -f`
// attached to it (the process runs far slower meanwhile: the counts matter,
// not the time). Not measured when strace is missing or cannot attach.
struct SyscallCounts {
  bool measured = false;
  long total = 0;
  // By name, most frequent first.
  std::vector<std::pair<std::string, long>> calls;
};
SyscallCounts CountSyscalls(pid_t pid, const std::function<void()>& load);
// "3.02 per request: recvfrom 1.00, sendmsg 1.00, ..." with the `top` most
// frequent.
std::string SyscallsPerRequest(const SyscallCounts& counts, long requests, size_t top = 6);

// The calls to the C library's malloc a process made while `load` ran,
// counted through a perf uprobe on it (needs perf and the right to place
// probes; the probe stays defined). -1 when not measured.
long CountMallocs(pid_t pid, const std::function<void()>& load);

// A redis-server on a free loopback port, without persistence, stopped with
// the object.
class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // One command through the wire protocol; its first reply line.
  std::string Call(const std::vector<std::string>& args);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// redis-benchmark --csv with `clients` clients and `requests` requests;
// `test` is either "-t NAME" or a command with its arguments.
Figures RedisBenchmark(uint16_t port, const std::string& test, int clients, int requests);
// The same for about `seconds` seconds, judged by a short first run.
Figures RedisBenchmarkFor(uint16_t port, const std::string& test, int clients, int seconds);
// The browse benches' anchor: "LRANGE key 0 19" of a 20-element list on a
// redis-server of its own; nullopt when that server does not start.
std::optional<Figures> RedisListRangeFor(int clients, int seconds);

}  // namespace qn::bench
