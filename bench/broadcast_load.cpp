// The cost of one broadcast on the server's main loop: "Utility"
// "SendGlobalMsgAll" with 5,000, 10,000 and 20,000 open listener requests
// against a real qnsvr32, beside redis's PUBLISH to as many pattern
// subscriptions on a redis-server this program starts. Each is timed from the
// request to its answer (the server answers the sender once it has queued the
// row for every listener and flushed), by the server's main thread's own
// time on the processor meanwhile (what other work on a busy machine does
// not lengthen), and until every listener has read the row, which also checks
// that each got it.
//
// Listeners are spread over connections (kListenersPerConnection each), as
// the descriptor limit of a test machine allows no 20,000 sockets; a member's
// client may hold several listeners.
//
//   broadcast_load [--repeats R]   (medians of R broadcasts, default 20)
//
// Exit code 0 when the 20,000 figure on the processor is at most 4.5 times
// the 5,000 one: a broadcast that costs time in proportion to the listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_flags.h"
#include "support/bench_server.h"
#include "support/bench_support.h"

using qn::bench::Clock;
using qn::client::ProtocolClient;
using qn::test::StorageMode;

namespace {

constexpr int kListenersPerConnection = 100;
constexpr int kLevels[] = {5000, 10000, 20000};

struct Sample {
  double answered = 0;   // the sender's wait for the answer
  double processor = 0;  // the server's main thread on the processor meanwhile
  double allRead = 0;    // until every listener has read the row
};

// Medians of the samples.
Sample Median(std::vector<Sample> samples) {
  Sample out;
  const auto median = [&](double Sample::*field) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  };
  out.answered = median(&Sample::answered);
  out.processor = median(&Sample::processor);
  out.allRead = median(&Sample::allRead);
  return out;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Time the process's main thread has spent on a processor, from the
// scheduler's own count: unlike the wall clock, not lengthened when other
// work on a busy machine takes the processor away.
double ProcessorMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds / 1e6;
}

// Our side: members whose connections each hold kListenersPerConnection
// listener requests, and one member who broadcasts.
class Broadcasts {
 public:
  Broadcasts(uint16_t port, pid_t server) : port_(port), server_(server) {}

  bool OpenSender(const std::string& id) { return qn::bench::OpenAndLogOn(sender_, port_, id); }

  // Adds connections until `listeners` listeners are open.
  bool GrowTo(int listeners) {
    const size_t first = connections_.size();
    const size_t wanted = static_cast<size_t>(listeners / kListenersPerConnection);
    std::vector<ProtocolClient> added(wanted - first);
    if (!qn::bench::LogOnAll(added, port_, [first](int n) {
          return qn::bench::BenchUserId(static_cast<int>(first) + n);
        }))
      return false;
    for (ProtocolClient& client : added) {
      for (int l = 0; l < kListenersPerConnection; ++l)
        if (!client.Request(static_cast<uint16_t>(100 + l), "Utility", "GetGlobalMessages"))
          return false;
      for (int l = 0; l < kListenersPerConnection; ++l)
        if (!client.ReadReply(10000)) return false;  // each listener's schema
      connections_.push_back(std::move(client));
    }
    return true;
  }

  // One broadcast in milliseconds: the sender's wait for its end packet,
  // the server's time on the processor meanwhile, and the wait until every
  // listener has read its row; nothing on a failure.
  std::optional<Sample> Once() {
    const double cpuBefore = ProcessorMs(server_);
    const auto start = Clock::now();
    const uint16_t id = nextId_++;
    if (!sender_.Request(id, "Utility", "SendGlobalMsgAll", qn::client::Params({"bench", "1"})))
      return std::nullopt;
    auto reply = qn::client::ReadTable(sender_, id, 60000);
    if (!reply || !reply->ended || reply->result) return std::nullopt;
    Sample sample;
    sample.answered = MillisecondsSince(start);
    sample.processor = ProcessorMs(server_) - cpuBefore;
    for (ProtocolClient& client : connections_)
      for (int l = 0; l < kListenersPerConnection; ++l) {
        auto row = client.ReadReply(60000);
        if (!row || row->type != qn::kPacketMoreData) return std::nullopt;
      }
    sample.allRead = MillisecondsSince(start);
    return sample;
  }

 private:
  uint16_t port_;
  pid_t server_;
  ProtocolClient sender_;
  std::vector<ProtocolClient> connections_;
  uint16_t nextId_ = 1;
};

// The anchor: redis connections each holding kListenersPerConnection pattern
// subscriptions that all match one channel.
class RedisFanOut {
 public:
  explicit RedisFanOut(uint16_t port) : port_(port) {}
  ~RedisFanOut() {
    for (int fd : subscribers_) ::close(fd);
    if (publisher_ >= 0) ::close(publisher_);
  }

  bool GrowTo(int subscriptions) {
    if (publisher_ < 0 && (publisher_ = Connect()) < 0) return false;
    while (static_cast<int>(subscribers_.size()) * kListenersPerConnection < subscriptions) {
      const int fd = Connect();
      if (fd < 0) return false;
      // "c*h", "c**h", ...: distinct patterns that all match "ch".
      std::string command = "PSUBSCRIBE";
      for (int p = 1; p <= kListenersPerConnection; ++p)
        command += " c" + std::string(static_cast<size_t>(p), '*') + "h";
      command += "\r\n";
      if (!SendAll(fd, command)) return false;
      for (int p = 0; p < kListenersPerConnection; ++p)
        if (ReadReplyLines(fd, 6).empty()) return false;  // *3 psubscribe pattern :n
      subscribers_.push_back(fd);
    }
    return true;
  }

  // PUBLISH until its reply, the server's processor time meanwhile, then
  // until every subscription's message is read; nothing on a failure.
  std::optional<Sample> Once(pid_t server) {
    const double cpuBefore = ProcessorMs(server);
    const auto start = Clock::now();
    if (!SendAll(publisher_, "PUBLISH ch bench\r\n")) return std::nullopt;
    if (ReadReplyLines(publisher_, 1).empty()) return std::nullopt;
    Sample sample;
    sample.answered = MillisecondsSince(start);
    sample.processor = ProcessorMs(server) - cpuBefore;
    for (int fd : subscribers_)
      for (int p = 0; p < kListenersPerConnection; ++p)
        if (ReadReplyLines(fd, 9).empty()) return std::nullopt;  // *4 pmessage pattern ch bench
    sample.allRead = MillisecondsSince(start);
    return sample;
  }

 private:
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // `lines` reply lines of one connection, read through a buffer per
  // connection; empty on a failure.
  std::string ReadReplyLines(int fd, int lines) {
    Pending& pending = pending_[fd];
    std::string out;
    for (int i = 0; i < lines; ++i) {
      size_t end;
      while ((end = pending.bytes.find("\r\n", pending.at)) == std::string::npos) {
        pending.bytes.erase(0, pending.at);
        pending.at = 0;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        pending.bytes.append(chunk, static_cast<size_t>(n));
      }
      out.append(pending.bytes, pending.at, end + 2 - pending.at);
      pending.at = end + 2;
    }
    return out;
  }

  struct Pending {
    std::string bytes;
    size_t at = 0;  // bytes before this are read
  };
  uint16_t port_;
  int publisher_ = -1;
  std::vector<int> subscribers_;
  std::map<int, Pending> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  int repeats = 20;
  qn::bench::ReadFlags(argc, argv, {{"--repeats", &repeats}});
  repeats = std::max(1, repeats);
  ::signal(SIGPIPE, SIG_IGN);
  const int members = kLevels[2] / kListenersPerConnection;

  Sample ours[3], redis[3];
  {
    qn::bench::BenchServer site;
    if (!site.Start(StorageMode::Access, members + 1)) return 2;
    Broadcasts broadcasts(site.port, site.server.pid());
    if (!broadcasts.OpenSender(qn::bench::BenchUserId(members))) return 2;
    for (int level = 0; level < 3; ++level) {
      if (!broadcasts.GrowTo(kLevels[level])) return 2;
      std::vector<Sample> samples;
      for (int r = 0; r < repeats; ++r) {
        const auto sample = broadcasts.Once();
        if (!sample) {
          std::fprintf(stderr, "a broadcast failed at %d listeners\n", kLevels[level]);
          return 2;
        }
        samples.push_back(*sample);
      }
      ours[level] = Median(samples);
    }
    site.server.Stop();
  }
  {
    qn::bench::RedisServer server;
    if (!server.Start()) return 2;
    RedisFanOut fanOut(server.port());
    for (int level = 0; level < 3; ++level) {
      if (!fanOut.GrowTo(kLevels[level])) return 2;
      std::vector<Sample> samples;
      for (int r = 0; r < repeats; ++r) {
        const auto sample = fanOut.Once(server.pid());
        if (!sample) return 2;
        samples.push_back(*sample);
      }
      redis[level] = Median(samples);
    }
  }

  std::printf("One broadcast, medians of %d, in ms: SendGlobalMsgAll until the sender's end\n"
              "packet (redis: PUBLISH until its reply), the server's main thread on the\n"
              "processor meanwhile, and until every listener has read it. %d listeners\n"
              "per connection.\n",
              repeats, kListenersPerConnection);
  std::printf("%10s | %8s %8s %9s | %8s %8s %9s | %10s\n", "listeners", "ours", "cpu",
              "all read", "redis", "cpu", "all read", "ours/redis");
  for (int level = 0; level < 3; ++level)
    std::printf("%10d | %8.2f %8.2f %9.2f | %8.2f %8.2f %9.2f | %10.2f\n", kLevels[level],
                ours[level].answered, ours[level].processor, ours[level].allRead,
                redis[level].answered, redis[level].processor, redis[level].allRead,
                qn::bench::Ratio(ours[level].processor, redis[level].processor));
  const auto growth = [](const Sample (&s)[3], double Sample::*field) {
    return s[0].*field > 0 ? s[2].*field / s[0].*field : 0;
  };
  const double cpuGrowth = growth(ours, &Sample::processor);
  std::printf("20,000 / 5,000 listeners: %.2f on the processor (at most 4.5), %.2f waited; "
              "redis %.2f and %.2f\n",
              cpuGrowth, growth(ours, &Sample::answered), growth(redis, &Sample::processor),
              growth(redis, &Sample::answered));
  return cpuGrowth > 0 && cpuGrowth <= 4.5 ? 0 : 1;
}
