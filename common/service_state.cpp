/*
 * Reads a service's current state through the platform service control, and turns a state number
 * into the word "-status" prints.
 */
#include "common/service_state.h"

#include "platform/service_control.h"

unsigned long GetServiceState(const std::string& serviceName) {
  qn::svc::ServiceStatus status;
  if (qn::svc::QueryServiceStatus(serviceName, status) != qn::svc::kOk) return kServiceStateUnknown;
  return status.currentState;
}

std::string ServiceStateName(unsigned long state) {
  static const char* const kNames[] = {"stopped",          "start pending", "stop pending",
                                       "running",          "continue pending",
                                       "pause pending",    "paused"};
  // The range check keeps kNames[state - 1] in bounds: 7 gives "paused", while 0 or
  // kServiceStateUnknown (123) become "state 0" and "state 123".
  if (state >= 1 && state <= 7) return kNames[state - 1];
  return "state " + std::to_string(state);
}
