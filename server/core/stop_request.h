// The server's stop, asked for by SIGINT, SIGTERM or the service's stop at
// any moment of the run: noted at once (from any thread or a signal
// handler), checked by the start between its steps, and handed to the main
// loop once it is watched.
#pragma once
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>

// From here on SIGINT and SIGTERM ask for the stop instead of ending the
// process. Called before anything a stop must undo exists; later calls do
// nothing. When the loop's counter cannot be made (no descriptor left), the
// signals keep ending the process and a later call tries again.
void CatchStopSignals();
// Safe from any thread and from a signal handler. A stop asked for stays
// asked for: the process runs the server once.
void RequestStop();
bool IsStopRequested();

// Runs `stop` on the loop once a stop is asked for, at the loop's first turn
// when it already was.
class CStopWatcher {
 public:
  CStopWatcher(asio::io_context& loop, std::function<void()> stop);
  ~CStopWatcher();
  CStopWatcher(const CStopWatcher&) = delete;
  CStopWatcher& operator=(const CStopWatcher&) = delete;

 private:
  asio::posix::stream_descriptor m_descriptor;
  std::function<void()> m_stop;
};
