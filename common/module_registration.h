// Each service module registers an initialisation and a termination callback
// with a static CModuleRegistration; the server runs them at start and stop,
// and a module may ask to hear when the start has succeeded.
#pragma once

class CModuleRegistration {
 public:
  using Callback = void (*)();
  // Puts the record at the head of the process-wide chain. `started` runs
  // once the server's start succeeded (it is the installation's one server
  // and listens); never after a start that failed or was stopped.
  CModuleRegistration(Callback init, Callback term, Callback started = nullptr);
  CModuleRegistration(const CModuleRegistration&) = delete;
  CModuleRegistration& operator=(const CModuleRegistration&) = delete;

  // Walk the chain from its head (the most recently constructed record) and
  // call each non-null callback.
  static void InitAll();
  static void StartedAll();
  static void TermAll();

 private:
  CModuleRegistration* m_pNext;
  Callback m_pInit;
  Callback m_pTerm;
  Callback m_pStarted;
};
