// SIGINT and SIGTERM held back while a program starts: a program that
// answers them with its own stop holds them from the first line of main
// until its handlers are in place, so one that comes meanwhile waits for
// them instead of ending the start half made.
#pragma once

namespace qn {

// Blocks both signals on the calling thread; threads it starts meanwhile
// inherit the block, and process_start gives children none.
void HoldStopSignals();
// Unblocks them: one that came meanwhile is delivered now, to the handler
// in place or to the default action (programs that do not catch them, the
// verbs that Ctrl-C must still end).
void ReleaseStopSignals();

}  // namespace qn
