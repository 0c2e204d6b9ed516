// The members a load generator drives: accounts in a fresh installation,
// the server started on it, and their connections logged on.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/member_install.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

namespace qn::bench {

// "bench<n>", the accounts a bench seeds unless it names its own.
std::string BenchUserId(int n);

// Adds the accounts userId(0) .. userId(count - 1), password "pw", with
// credits that never run out and no time limit.
void SeedMembers(test::MemberInstall& install, int count,
                 const std::function<std::string(int)>& userId = BenchUserId);

// Fills a fresh installation before its server starts; false, having said
// why on standard error, stops the start.
using Seeder = std::function<bool(test::MemberInstall&)>;

// A private installation and the server on it, on a free port. The server
// goes before its installation.
struct BenchServer {
  // A fresh installation of the mode, filled by `seed`, and `program`
  // started on it; false (with the reason on standard error) when a step
  // failed.
  bool Start(test::StorageMode mode, const Seeder& seed, const std::string& program = "qnsvr32");
  // The same with the accounts BenchUserId(0) .. BenchUserId(members - 1).
  bool Start(test::StorageMode mode, int members, const std::string& program = "qnsvr32");

  test::MemberInstall install;
  test::ServerProcess server;
  const uint16_t port = test::FindFreePort();
};

// Connects, says hello and logs `id` on; retries while the member's last
// connection is still being closed.
bool OpenAndLogOn(client::ProtocolClient& client, uint16_t port, const std::string& id,
                  const std::string& password = "pw");
// Logs every connection on in parallel as userId(n); false when any failed.
bool LogOnAll(std::vector<client::ProtocolClient>& connections, uint16_t port,
              const std::function<std::string(int)>& userId = BenchUserId,
              const std::string& password = "pw");

// The tests' build of the server (the server with a "Test" service whose
// item "Statements" tells what its database connections have run) when it
// was built beside the benches, else qnsvr32.
std::string CountingServerProgram();
// The statements the server on `port` has run so far; -1 when it does not
// say (qnsvr32 itself).
long ServerStatements(uint16_t port);

}  // namespace qn::bench
