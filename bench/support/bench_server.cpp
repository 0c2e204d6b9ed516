/*
 * Builds what a load generator runs against. SeedMembers inserts accounts into a fresh
 * installation, and BenchServer::Start creates that installation, runs the seeder and then
 * launches the server program with "-sa" on the installation root and the bench port. OpenAndLogOn
 * and LogOnAll bring client connections to the logged-on state. ServerStatements asks the build
 * that CountingServerProgram picks for its statement count, so a caller can read it before and
 * after a load and divide the difference by the work done.
 */
#include "bench_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qn::bench {

using client::ProtocolClient;

std::string BenchUserId(int n) { return "bench" + std::to_string(n); }

void SeedMembers(test::MemberInstall& install, int count,
                 const std::function<std::string(int)>& userId) {
  std::string values;
  for (int n = 0; n < count; ++n) {
    if (!values.empty()) values += ",";
    // Rows go out in multi-row INSERTs of at most 100: with count 250 a statement is sent after n
    // 99, 199 and 249, the last one carrying 50 rows.
    values += "('" + userId(n) + "', 'pw', 1000000000, 0, -1)";
    if (n % 100 == 99 || n + 1 == count) {
      install.ExecAccount(
          "INSERT INTO Accounts (UserID, Password, Credits, RatePerHour, MaxTimeOnline) VALUES " +
          values);
      values.clear();
    }
  }
}

bool BenchServer::Start(test::StorageMode mode, const Seeder& seed, const std::string& program) {
  std::string error;
  if (!install.Create(mode, port, &error)) {
    std::fprintf(stderr, "installation (%s): %s\n", test::StorageModeName(mode), error.c_str());
    return false;
  }
  // The server is launched only after the seeder succeeds.
  if (!seed(install)) return false;
  if (!server.Start(program, {"-sa"}, test::MemberInstall::Root().string(), port)) {
    std::fprintf(stderr, "%s did not start: %s\n", program.c_str(), server.StderrText().c_str());
    return false;
  }
  return true;
}

// Delegates to the seeder overload with a seeder that adds BenchUserId accounts and never fails.
bool BenchServer::Start(test::StorageMode mode, int members, const std::string& program) {
  return Start(
      mode,
      [members](test::MemberInstall& fresh) {
        SeedMembers(fresh, members);
        return true;
      },
      program);
}

bool OpenAndLogOn(ProtocolClient& client, uint16_t port, const std::string& id,
                  const std::string& password) {
  // A failed connect, hello or request, or a reply read that times out, ends the retries at once.
  // A reply that has not ended or carries a nonzero result is retried after 5 ms, up to 200
  // attempts, each on a new connection.
  for (int attempt = 0; attempt < 200; ++attempt) {
    client.Close();
    if (!client.Connect(port) || !client.Hello()) return false;
    if (!client.Request(1, "Logon", "Logon", client::Params({id, password}))) return false;
    auto reply = client::ReadTable(client, 1, 10000);
    if (!reply) return false;
    if (reply->ended && !reply->result) return true;
    // The same member's last connection is still being closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool LogOnAll(std::vector<ProtocolClient>& connections, uint16_t port,
              const std::function<std::string(int)>& userId, const std::string& password) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const int count = static_cast<int>(connections.size());
  // perThread is count / 64 rounded up and at least 1, so at most 64 threads each take a
  // contiguous run: 130 connections give 3 per thread and 44 threads. A count of 0 starts no
  // thread and returns true.
  const int perThread = std::max(1, count / 64 + (count % 64 != 0));
  for (int first = 0; first < count; first += perThread)
    threads.emplace_back([&, first] {
      for (int c = first; c < std::min(count, first + perThread); ++c)
        if (!OpenAndLogOn(connections[static_cast<size_t>(c)], port, userId(c), password))
          ++failures;
    });
  for (auto& t : threads) t.join();
  if (failures > 0) std::fprintf(stderr, "  %d clients could not log on\n", failures.load());
  return failures == 0;
}

std::string CountingServerProgram() {
  // Only the program name is returned; the check looks in QN_BIN_DIR for an executable
  // qnsvr32_test.
  return ::access(QN_BIN_DIR "/qnsvr32_test", X_OK) == 0 ? "qnsvr32_test" : "qnsvr32";
}

long ServerStatements(uint16_t port) {
  // The test build's mark of a logged-on connection.
  constexpr uint8_t kMarkLoggedOn = 0x7F;
  client::ProtocolClient client;
  // The mark frame goes before the Test request, so no Logon is needed on this connection.
  if (!client.Connect(port) || !client.Hello() || !client.SendFrame({kMarkLoggedOn}) ||
      !client.Request(1, "Test", "Statements"))
    return -1;
  const auto reply = client::ReadTable(client, 1, 10000);
  // A result code, or anything but exactly one row, reads as no count. The cell must hold an
  // int32_t, or std::get throws.
  if (!reply || reply->result || reply->rows.size() != 1) return -1;
  return std::get<int32_t>(reply->rows[0][0]);
}

}  // namespace qn::bench
