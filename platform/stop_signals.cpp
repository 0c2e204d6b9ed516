/*
 * Builds one set holding SIGINT and SIGTERM and blocks or unblocks both together on the calling
 * thread's signal mask.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace qn {

namespace {

void Mask(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(how, &stops, nullptr);
}

}  // namespace

void HoldStopSignals() { Mask(SIG_BLOCK); }

void ReleaseStopSignals() { Mask(SIG_UNBLOCK); }

}  // namespace qn
