// Load generator for the external services against a real qnsvr32:
//
//   "Run" with the steps "types:I4" and "row:I4=1" (a schema, a row, the
//   end) by 50 logged-on members, to the test plug-in in each form (the
//   in-process library and the local server, about six socket round trips a
//   request), and "Utility" "GetSystemTime" in the same run; each member
//   sends its next request when the last has ended, all driven by one thread
//   through epoll. Requests per second and p50/p99 latency, beside
//   redis-benchmark's ping_inline with 50 clients on a redis-server of its
//   own, and the ratios.
//
//   external_load [--seconds S] [--clients N]
//
// Exit code 0 when the ratios reach 0.6 in-process and 0.15 local.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/registry.h"
#include "support/bench_flags.h"
#include "support/bench_server.h"
#include "support/bench_support.h"
#include "support/external_seed.h"
#include "support/request_load.h"

using qn::bench::Figures;
using qn::test::MemberInstall;
using qn::test::StorageMode;

namespace {

void PrintRow(const char* name, const Figures& f, const Figures& redis, const Figures& anchor) {
  std::printf("%-22s %10.0f %9.3f %9.3f %8ld | %6.2f %6.2f\n", name, f.rps, f.p50Ms, f.p99Ms, f.failures,
              qn::bench::Ratio(f.rps, redis.rps), qn::bench::Ratio(f.rps, anchor.rps));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int clients = 50;
  qn::bench::ReadFlags(argc, argv, {{"--seconds", &seconds}, {"--clients", &clients}});
  ::signal(SIGPIPE, SIG_IGN);

  const std::string steps = qn::client::Params({"types:I4", "row:I4=1"});
  Figures inproc, local, systemTime;
  {
    qn::bench::BenchServer site;
    const bool started = site.Start(StorageMode::Access, [clients](MemberInstall& install) {
      qn::bench::SeedMembers(install, clients);
      if (qn::test::InstallTestPlugin()) return true;
      std::fprintf(stderr, "the test plug-in could not be registered\n");
      return false;
    });
    if (!started) return 2;
    const auto load = [&](const std::string& service, const std::string& item, const std::string& params) {
      return qn::bench::LoggedOnLoad(site.port, clients, {qn::bench::RequestFrame(7, service, item, params)}, seconds)
          .value_or(Figures{});
    };
    systemTime = load("Utility", "GetSystemTime", "");
    inproc = load(qn::test::kInprocService, "Run", steps);
    local = load(qn::test::kLocalService, "Run", steps);
    site.server.Stop();
  }
  Figures redis;
  {
    qn::bench::RedisServer server;
    if (!server.Start()) return 2;
    redis = qn::bench::RedisBenchmarkFor(server.port(), "-t ping_inline", clients, seconds);
  }

  std::printf("External services, %d clients, %d s per run\n", clients, seconds);
  std::printf("%-22s %10s %9s %9s %8s | %6s %6s\n", "", "req/s", "p50 ms", "p99 ms", "failed", "/redis",
              "/time");
  std::printf("%-22s %10.0f %9.3f %9.3f %8s |\n", "redis ping_inline", redis.rps, redis.p50Ms, redis.p99Ms, "");
  PrintRow("Utility GetSystemTime", systemTime, redis, systemTime);
  PrintRow("Run, in-process", inproc, redis, systemTime);
  PrintRow("Run, local server", local, redis, systemTime);
  const bool met = qn::bench::Ratio(inproc.rps, redis.rps) >= 0.6 &&
                   qn::bench::Ratio(local.rps, redis.rps) >= 0.15 && inproc.failures == 0 &&
                   local.failures == 0;
  return met ? 0 : 1;
}
