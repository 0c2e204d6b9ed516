/*
 * Keeps every CModuleRegistration in a singly linked chain headed by a file-local pointer: each
 * constructor pushes its record in front, and each static walk calls one kind of callback from the
 * newest record to the oldest.
 */
#include "common/module_registration.h"

namespace {
// Constant-initialised, so registrations in other translation units may run
// their constructors in any order.
constinit CModuleRegistration* g_pChainHead = nullptr;
}  // namespace

CModuleRegistration::CModuleRegistration(Callback init, Callback term, Callback started)
    : m_pNext(g_pChainHead), m_pInit(init), m_pTerm(term), m_pStarted(started) {
  g_pChainHead = this;
}

void CModuleRegistration::InitAll() {
  for (auto* p = g_pChainHead; p != nullptr; p = p->m_pNext)
    if (p->m_pInit != nullptr) p->m_pInit();
}

void CModuleRegistration::StartedAll() {
  for (auto* p = g_pChainHead; p != nullptr; p = p->m_pNext)
    if (p->m_pStarted != nullptr) p->m_pStarted();
}

// Termination runs in the same order as InitAll, so the last record constructed is initialised
// first and terminated first.
void CModuleRegistration::TermAll() {
  for (auto* p = g_pChainHead; p != nullptr; p = p->m_pNext)
    if (p->m_pTerm != nullptr) p->m_pTerm();
}
