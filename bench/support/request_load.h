// The run loop of the request benches: logged-on members each send their
// next request when the last has ended, all driven by one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "support/protocol_client.h"

namespace qn::bench {

// A request packet in its frame, ready to send.
std::vector<uint8_t> RequestFrame(uint16_t id, const std::string& service,
                                  const std::string& item, const std::string& params = "");

// Every connection sends `frames[turn % frames.size()]` in turn, the next one
// when its last request has ended (end packet or result code; a result code
// other than 0 counts as a failure), for `seconds`; then closes them.
Figures RequestLoad(std::vector<client::ProtocolClient>& connections,
                    const std::vector<std::vector<uint8_t>>& frames, int seconds);

// Runs a load while something watches it (CountSyscalls, for one).
using LoadWatch = std::function<void(const std::function<void()>& load)>;

// RequestLoad over `clients` members BenchUserId(0) .. logged on anew, under
// `watch` when given (their logons are not watched); nullopt when one could
// not log on.
std::optional<Figures> LoggedOnLoad(uint16_t port, int clients,
                                    const std::vector<std::vector<uint8_t>>& frames, int seconds,
                                    const LoadWatch& watch = {});

}  // namespace qn::bench
