/*
 * Frames requests and runs the closed-loop load. Each connection keeps one request in flight,
 * timed from its send to its end or result packet, and the latencies become Figures. LoggedOnLoad
 * logs the members on first, then runs RequestLoad either directly or inside the watcher.
 */
#include "request_load.h"

#include <chrono>
#include <cstdio>

#include "support/bench_server.h"
#include "support/packet_driver.h"

namespace qn::bench {

std::vector<uint8_t> RequestFrame(uint16_t id, const std::string& service,
                                  const std::string& item, const std::string& params) {
  const std::vector<uint8_t> packet = EncodeRequestPacket({id, service, item, params});
  // The packet gets a two-byte length prefix, low byte first, which is what Poll reads back. A
  // 300-byte packet gets 0x2C then 0x01.
  std::vector<uint8_t> frame = {static_cast<uint8_t>(packet.size() & 0xFF),
                                static_cast<uint8_t>(packet.size() >> 8)};
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

Figures RequestLoad(std::vector<client::ProtocolClient>& connections,
                    const std::vector<std::vector<uint8_t>>& frames, int seconds) {
  std::vector<double> latencies;
  latencies.reserve(4'000'000);
  PacketDriver driver(connections);
  // Each connection starts at its own turn.
  std::vector<size_t> turns(driver.size());
  std::vector<Clock::time_point> sent(driver.size());
  const auto send = [&](size_t c) {
    sent[c] = Clock::now();
    driver.Send(c, frames[turns[c]++ % frames.size()]);
  };
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (size_t c = 0; c < driver.size(); ++c) {
    // Starting each turn at the connection's index spreads the frames. With 3 frames, connections
    // 0, 1, 2 and 3 send frames 0, 1, 2 and 0 first.
    turns[c] = c;
    send(c);
  }
  // The loop stops at the first failure, so one refused reply or closed connection ends the run
  // early.
  while (Clock::now() < end && driver.failures() == 0) {
    driver.Poll(100, [&](size_t c, const uint8_t* packet, size_t length) {
      const uint8_t type = length > 0 ? packet[0] : 0;
      // Other packet types pass by without stopping the clock. Only an end or result packet
      // completes a request and triggers the next send.
      if (type != kPacketEnd && type != kPacketResult) return;
      // Type, request id (2), code (2, little-endian).
      if (type == kPacketResult && length >= 5 && (packet[3] | packet[4]) != 0) driver.Fail();
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[c]).count());
      send(c);
    });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : connections) c.Close();
  Figures f = Summarise(latencies, elapsed);
  f.failures = driver.failures();
  if (f.failures > 0) std::fprintf(stderr, "  %ld requests failed\n", f.failures);
  return f;
}

std::optional<Figures> LoggedOnLoad(uint16_t port, int clients,
                                    const std::vector<std::vector<uint8_t>>& frames, int seconds,
                                    const LoadWatch& watch) {
  std::vector<client::ProtocolClient> connections(static_cast<size_t>(clients));
  if (!LogOnAll(connections, port)) return std::nullopt;
  Figures figures;
  const auto load = [&] { figures = RequestLoad(connections, frames, seconds); };
  if (watch) watch(load);
  else load();
  return figures;
}

}  // namespace qn::bench
