/*
 * Implements the SMTP side: it accepts inbound sessions on the SMTP port and carries outgoing
 * letters to the relay host over a bounded number of outbound sessions. A letter is first written
 * to the on-disk spool when that is open, then split into one waiting message per recipient.
 * PumpRelay turns waiting messages into outbound sessions once the relay's address is known and
 * any pending host lookup is over. m_sending remembers each session's size and spool mark for
 * CloseSession and SettleRelay. Every asynchronous handler captures a shared token holding this
 * pointer, which the destructor nulls so handlers that run late do nothing.
 */
#include "server/mail/smtp_listener.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <algorithm>
#include <cstdio>

#include "common/event_log_source.h"
#include "common/registry.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "server/mail/smtp_relay_text.h"
#include "server/mail/smtp_session.h"

namespace {

// Each sweep closes sessions silent for kSilenceLimit and restarts an accept that stopped on an
// error.
constexpr std::chrono::seconds kSweepInterval{15};

// A line for the operator: standard error and syslog.
void Report(const std::string& text) {
  // Goes to standard error as well as the event log, so it is seen even without a log reader.
  std::fprintf(stderr, "%s\n", text.c_str());
  ReportEventError(text);
}

std::unique_ptr<CSmtpListenerBase> MakeSmtpListener(const SmtpGatewayConfig& config) {
  return std::make_unique<CSmtpListener>(config);
}

// Every gateway of the server gets this SMTP side.
[[maybe_unused]] const bool g_installed = (SetSmtpListenerFactory(&MakeSmtpListener), true);

}  // namespace

// With an empty relay name the constructor stops here: status stays 0, so no timer, lookup or
// spool is started and a gateway treats the listener as not set up.
CSmtpListener::CSmtpListener(const SmtpGatewayConfig& config)
    : m_domains(config.primaryDomain, config.additionalDomains),
      m_strRelayName(config.relayAddress),
      m_resolver(qn::MainLoop()),
      m_sweep(qn::MainLoop()),
      m_token(std::make_shared<CSmtpListener*>(this)),
      m_spool((qn::paths::ProgramDir() / "QNSPOOL").string()) {
  if (m_strRelayName.empty()) return;
  CQuillnetRegistry registry;
  m_nPort = static_cast<uint16_t>(registry.ReadDWORD("SMTP", "Port", kDefaultPort));
  m_nRelayPort = static_cast<uint16_t>(registry.ReadDWORD("SMTP", "MailRelayPort", kDefaultPort));
  // A value below 1, such as -1, selects kDefaultRelayConnections.
  m_nMaxRelayConnections = config.maxConnections >= 1 ? static_cast<size_t>(config.maxConnections)
                                                       : kDefaultRelayConnections;
  // Only a dotted address is taken as it stands; any other name, one that
  // begins with a digit too, is looked up.
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(m_strRelayName, ec);
  if (!ec) {
    m_relay = asio::ip::tcp::endpoint(address, m_nRelayPort);
    m_nStatus |= kRelayKnown;
  }
  LookUpHostName();
  ArmSweep();
  // kSetUp is set before QueueKept. QueueKept only posts the pump, so no kept letter leaves before
  // the loop runs and ServerStarted can still hold the relay.
  m_nStatus |= kSetUp;
  QueueKept();
}

void CSmtpListener::QueueKept() {
  std::string error;
  // If the program directory or the spool cannot be opened, letters are still relayed but are held
  // only in memory. Every QueueKeptRelayMessages call then fails.
  if (!qn::paths::EnsureDir(qn::paths::ProgramDir()) || !m_spool.Open(&error)) {
    Report("Letters for the mail relay are kept in memory only: " +
           (error.empty() ? "cannot make " + qn::paths::ProgramDir().string() : error) + ".");
    return;
  }
  std::vector<std::string> problems;
  for (const CRelaySpool::Kept& kept : m_spool.Load(&problems)) {
    // Each kept letter has one done flag per recipient. Only recipients not yet done are queued
    // again, with their index so a later Done marks the right one.
    for (size_t i = 0; i < kept.spool.done.size(); ++i)
      if (!kept.spool.done[i]) Enqueue(kept.spool.letter, kept.letter, i);
  }
  for (const std::string& problem : problems)
    Report("A letter kept for the mail relay cannot be read: " + problem + ".");
  // Sent once the loop runs, ahead of anything posted after the start.
  PostPump();
}

// The token is nulled first, so handlers that still run after the cancels below see null and
// return.
CSmtpListener::~CSmtpListener() {
  *m_token = nullptr;
  Listen(false);
  m_sweep.cancel();
  m_resolver.cancel();
  m_byId.clear();
  // What was still on its way went back to its senders before the gateway
  // went (ReturnUnrelayed); the mail hooks are gone by now.
  m_sessions.clear();
}

void CSmtpListener::LookUpHostName() {
  char name[129] = "";
  // Reading at most 128 bytes keeps the zero in name[128] from the initializer, so the name stays
  // terminated even if truncated.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  m_domains.SetHostName(name);
  if (name[0] == '\0') return;
  // While this is true and no primary domain is set, PumpRelay holds every waiting message.
  m_bHostLookup = true;
  m_resolver.async_resolve(
      name, "", asio::ip::tcp::resolver::canonical_name,
      [token = m_token](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        CSmtpListener* self = *token;
        if (self == nullptr) return;
        self->m_bHostLookup = false;
        // The pump is posted whatever the outcome, so a failed lookup does not keep letters
        // waiting forever.
        self->PostPump();
        if (ec || results.empty()) return;
        const std::string official = results.begin()->host_name();
        if (official.empty()) return;
        self->m_domains.SetHostName(official);
        // A configured primary domain takes precedence. The official name fills it only when none
        // was given.
        if (self->m_domains.Primary().empty()) self->m_domains.SetPrimary(official);
        self->m_nStatus |= kHostLookedUp;
      });
}

void CSmtpListener::LookUpRelay() {
  // At most one relay lookup runs at a time, and none runs once the address is known.
  if (m_bRelayLookup || (m_nStatus & kRelayKnown) != 0) return;
  m_bRelayLookup = true;
  m_resolver.async_resolve(
      asio::ip::tcp::v4(), m_strRelayName, std::to_string(m_nRelayPort),
      [token = m_token](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        CSmtpListener* self = *token;
        if (self == nullptr) return;
        self->m_bRelayLookup = false;
        // kRelayKnown stays clear after a failure, so the next PumpRelay starts a fresh lookup.
        if (ec || results.empty()) {
          // Nobody can say when the name will resolve: the waiting letters go
          // back to their senders, and the next message asks again.
          self->BounceWaiting(qn::smtp::kRelayClosedLine);
          return;
        }
        self->m_relay = results.begin()->endpoint();
        self->m_nStatus |= kRelayKnown;
        self->PumpRelay();
      });
}

bool CSmtpListener::Listen(bool on) {
  // Stopping always succeeds, even with no acceptor, and clears the pending-accept flag so a later
  // start can arm a new accept.
  if (!on) {
    if (m_pAcceptor) {
      asio::error_code ec;
      m_pAcceptor->close(ec);
      m_pAcceptor.reset();
    }
    m_bAcceptPending = false;
    m_nStatus &= ~kListening;
    return true;
  }
  // Already listening: true without reopening the port.
  if (m_pAcceptor) return true;
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(qn::MainLoop());
  const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), m_nPort);
  asio::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(100, ec);
  if (ec) {
    // Relaying goes on without the port; the operator hears why.
    m_strListenFailure = "The SMTP gateway cannot listen on TCP port " + std::to_string(m_nPort) +
                         ": " + ec.message() + ".";
    std::fprintf(stderr, "%s\n", m_strListenFailure.c_str());
    ReportEventError(m_strListenFailure);
    return false;
  }
  m_strListenFailure.clear();
  // Non-blocking mode makes the synchronous accepts in AcceptNext return an error once the queue
  // is empty, instead of waiting.
  acceptor->non_blocking(true, ec);
  m_pAcceptor = std::move(acceptor);
  m_nStatus |= kListening;
  AcceptNext();
  return true;
}

// Reports the port actually bound, which differs from m_nPort when that is 0 and the system chose
// one. 0 means not listening.
uint16_t CSmtpListener::GetListeningPort() const {
  if (!m_pAcceptor) return 0;
  asio::error_code ec;
  const auto endpoint = m_pAcceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void CSmtpListener::AcceptNext() {
  // At most one asynchronous accept is outstanding, since both the handler and the sweep call
  // this.
  if (!m_pAcceptor || m_bAcceptPending) return;
  m_bAcceptPending = true;
  m_pAcceptor->async_accept([token = m_token](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    CSmtpListener* self = *token;
    if (self == nullptr) return;
    self->m_bAcceptPending = false;
    // The acceptor was closed while the accept was pending: nothing is re-armed.
    if (!self->m_pAcceptor) return;
    // Out of descriptors: the sweep tries again rather than spinning here.
    if (ec) return;
    self->OpenSession(std::move(socket));
    // Connections that queued meanwhile are taken now rather than one per
    // turn of the loop.
    for (int i = 0; i < 64 && self->m_pAcceptor; ++i) {
      asio::error_code more;
      asio::ip::tcp::socket next = self->m_pAcceptor->accept(more);
      if (more) break;
      self->OpenSession(std::move(next));
    }
    self->AcceptNext();
  });
}

void CSmtpListener::ArmSweep() {
  m_sweep.expires_after(kSweepInterval);
  m_sweep.async_wait([token = m_token](const asio::error_code& ec) {
    CSmtpListener* self = *token;
    // The destructor's cancel arrives as ec, which ends the re-arming chain.
    if (self == nullptr || ec) return;
    self->CloseIdleSessions(std::chrono::steady_clock::now());
    // An accept that failed for want of descriptors starts again here.
    if (self->m_pAcceptor) self->AcceptNext();
    self->ArmSweep();
  });
}

// m_byId maps each id to its position in m_sessions, so FindSession and CloseSession need no scan.
uint32_t CSmtpListener::AddSession(std::unique_ptr<CSmtpSession> session) {
  const uint32_t id = session->GetId();
  m_sessions.push_back(std::move(session));
  m_byId[id] = std::prev(m_sessions.end());
  return id;
}

uint32_t CSmtpListener::OpenSession(asio::ip::tcp::socket socket) {
  const uint32_t id = AddSession(std::make_unique<CSmtpSession>(*this, m_nNextId++, std::move(socket)));
  FindSession(id)->Start();
  return id;
}

// Counted as a relay connection before Start, so PumpRelay's bound already includes it.
// CloseSession takes it off again.
uint32_t CSmtpListener::OpenSession(CSmtpEnvelope envelope) {
  const uint32_t id = AddSession(std::make_unique<CSmtpSession>(
      *this, m_nNextId++, std::move(envelope), m_domains.HostName(), m_domains.Primary()));
  ++m_nRelayConnections;
  FindSession(id)->Start(m_relay);
  return id;
}

CSmtpSession* CSmtpListener::FindSession(uint32_t id) {
  const auto it = m_byId.find(id);
  return it == m_byId.end() ? nullptr : it->second->get();
}

// An unknown id is ignored, so a session closed twice, such as by the sweep and by itself, is
// released once.
void CSmtpListener::CloseSession(uint32_t id) {
  const auto it = m_byId.find(id);
  if (it == m_byId.end()) return;
  const auto listed = it->second;
  m_byId.erase(it);
  std::unique_ptr<CSmtpSession> session = std::move(*listed);
  m_sessions.erase(listed);
  const bool outbound = !session->IsInbound();
  // The bounce may queue further mail (a sender who forwards to the
  // Internet); the connection is unlisted by then.
  session->OnClosing();
  session.reset();
  if (outbound) {
    --m_nRelayConnections;
    const auto sending = m_sending.find(id);
    if (sending != m_sending.end()) {
      // Only relay messages are in m_sending. Each one's message and bytes leave the backlog here,
      // clamped at zero.
      m_backlog.messages -= std::min<size_t>(m_backlog.messages, 1);
      m_backlog.bytes -= std::min(m_backlog.bytes, sending->second.bytes);
      m_sending.erase(sending);
    }
    // The freed connection slot lets the next waiting message go out.
    PostPump();
  }
}

// kept of 0 means memory-only or already settled. A false `returned` leaves the spool entry for
// the next start. Zeroing kept makes later calls do nothing.
void CSmtpListener::SettleRelay(uint32_t id, bool returned) {
  const auto sending = m_sending.find(id);
  if (sending == m_sending.end() || sending->second.kept == 0) return;
  if (returned) m_spool.Done(sending->second.kept, sending->second.keptIndex);
  sending->second.kept = 0;
}

// Ids are collected first because CloseSession erases from m_sessions, and OnClosing may add
// sessions.
void CSmtpListener::CloseIdleSessions(std::chrono::steady_clock::time_point now) {
  std::vector<uint32_t> idle;
  for (const auto& session : m_sessions)
    if (now - session->GetLastActivity() >= kSilenceLimit) idle.push_back(session->GetId());
  for (uint32_t id : idle) CloseSession(id);
}

void CSmtpListener::QueueRelayMessage(const std::string& senderAddress, const std::string& senderName,
                                      const std::string& recipient, const std::string& subject,
                                      const std::string& body) {
  QueueRelayMessages(senderAddress, senderName, {recipient}, subject, body);
}

void CSmtpListener::QueueRelayMessages(const std::string& senderAddress, const std::string& senderName,
                                       const std::vector<std::string>& recipients,
                                       const std::string& subject, const std::string& body) {
  // The letter is stamped with the current time as its posting time.
  QueueLetter({senderAddress, senderName, subject, body, recipients, static_cast<int64_t>(std::time(nullptr))},
              false);
}

bool CSmtpListener::QueueKeptRelayMessages(const std::string& senderAddress, const std::string& senderName,
                                           const std::vector<std::string>& recipients,
                                           const std::string& subject, const std::string& body) {
  return QueueLetter(
      {senderAddress, senderName, subject, body, recipients, static_cast<int64_t>(std::time(nullptr))}, true);
}

// An empty recipient list succeeds with nothing kept or queued.
bool CSmtpListener::QueueLetter(const qn::smtp::SpooledLetter& letter, bool onlyKept) {
  if (letter.recipients.empty()) return true;
  uint64_t kept = 0;
  if (m_spool.IsOpen()) {
    std::string error;
    kept = m_spool.Keep(letter, &error);
    if (kept == 0)
      Report(onlyKept ? "A letter for the mail relay cannot be kept: " + error + "; it stays with its member."
                      : "A letter for the mail relay is kept in memory only: " + error + ".");
  }
  // With onlyKept and no spool, or a failed Keep, nothing is queued and the caller keeps the
  // letter.
  if (kept == 0 && onlyKept) return false;
  // Every recipient becomes its own waiting message that shares the spool id, with its index as
  // the done-flag position.
  for (size_t i = 0; i < letter.recipients.size(); ++i) Enqueue(letter, kept, i);
  PumpRelay();
  return true;
}

// Enqueue is what adds to the backlog. PumpRelay does not change it, and CloseSession and
// TakeWaiting take away what it added.
void CSmtpListener::Enqueue(const qn::smtp::SpooledLetter& letter, uint64_t kept, size_t index) {
  const std::string& recipient = letter.recipients[index];
  const size_t bytes =
      RelayMessageBytes(letter.senderAddress, letter.senderName, recipient, letter.subject, letter.body);
  m_waiting.push_back({letter.senderAddress, letter.senderName, {recipient}, letter.subject, letter.body,
                       static_cast<std::time_t>(letter.posted), bytes, kept, index});
  ++m_backlog.messages;
  m_backlog.bytes += bytes;
}

// The text is composed with the primary domain current at this moment, which is why PumpRelay
// waits for the host lookup when none is configured.
CSmtpEnvelope CSmtpListener::Compose(const Waiting& message) const {
  CSmtpEnvelope envelope;
  envelope.senderAddress = message.senderAddress;
  envelope.senderHasDomain = message.senderAddress.find('@') != std::string::npos;
  envelope.recipients = message.recipients;
  envelope.subject = message.subject;
  envelope.text = qn::smtp::ComposeRelayText(message.senderAddress, message.senderName,
                                             message.recipients, message.subject, message.body,
                                             m_domains.Primary(), message.posted);
  return envelope;
}

void CSmtpListener::HoldRelay(bool held) {
  m_bRelayHeld = held;
  // Releasing the hold posts the pump rather than pumping at once, so the caller returns before
  // any session opens.
  if (!held) PostPump();
}

void CSmtpListener::PumpRelay() {
  if (m_waiting.empty() || m_bRelayHeld) return;
  // Letters kept from before the start would otherwise leave without their
  // sender's domain.
  if (m_bHostLookup && m_domains.Primary().empty()) return;
  // An unknown relay address starts a lookup, whose success pumps again.
  if ((m_nStatus & kRelayKnown) == 0) {
    LookUpRelay();
    return;
  }
  // Waiting messages leave in order until the connection bound is reached. The rest go out as
  // CloseSession frees slots.
  while (!m_waiting.empty() && m_nRelayConnections < m_nMaxRelayConnections) {
    Waiting message = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_sending[OpenSession(Compose(message))] = {message.bytes, message.kept, message.keptIndex};
  }
}

void CSmtpListener::PostPump() {
  // Posts are coalesced into at most one pending call, and nothing is posted when no message
  // waits.
  if (m_bPumpPosted || m_waiting.empty()) return;
  m_bPumpPosted = true;
  asio::post(qn::MainLoop(), [token = m_token] {
    CSmtpListener* self = *token;
    if (self == nullptr) return;
    self->m_bPumpPosted = false;
    self->PumpRelay();
  });
}

std::deque<CSmtpListener::Waiting> CSmtpListener::TakeWaiting() {
  std::deque<Waiting> taken;
  // Swapping empties m_waiting before any bounce runs. Mail queued by a bounce lands in the fresh
  // queue and is not swept up in this round.
  taken.swap(m_waiting);
  for (const Waiting& message : taken) {
    m_backlog.messages -= std::min<size_t>(m_backlog.messages, 1);
    m_backlog.bytes -= std::min(m_backlog.bytes, message.bytes);
  }
  return taken;
}

void CSmtpListener::Bounce(const Waiting& message, const std::string& line) {
  const CSmtpEnvelope envelope = Compose(message);
  // Reads envelope.text, so the bounce quotes the message as it would have been sent.
  const bool returned = CSmtpSession::ReturnToSender(envelope, qn::smtp::BounceFailedText(line, envelope.text));
  // A bounce that could not be stored leaves the message kept for the next
  // start.
  if (returned && message.kept != 0) m_spool.Done(message.kept, message.keptIndex);
}

void CSmtpListener::BounceWaiting(const std::string& line) {
  // Kept messages are bounced too, and each one returned is marked done in the spool.
  for (const Waiting& message : TakeWaiting()) Bounce(message, line);
}

void CSmtpListener::ReturnUnrelayed(const std::string& line) {
  // A message kept on disk whose relay dialogue never began has nothing to
  // tell its sender: it waits in the spool for the next start (a start that
  // failed, or was stopped, began none). One held in memory only would be
  // lost: it goes back.
  for (const Waiting& message : TakeWaiting())
    if (message.kept == 0) Bounce(message, line);
  // On an open connection the relay may have taken the message already: it
  // goes back, and its mark keeps it from going out again.
  std::vector<uint32_t> outbound;
  for (const auto& session : m_sessions)
    if (!session->IsInbound()) outbound.push_back(session->GetId());
  // Each id is looked up again, so a session already closed by an earlier GiveUp is skipped.
  for (uint32_t id : outbound)
    if (CSmtpSession* session = FindSession(id)) session->GiveUp(line);
}

bool CSmtpListener::VerifyRecipient(const std::string& name) { return SmtpVerifyRecipient(name); }

bool CSmtpListener::DeliverMessage(const std::vector<std::string>& recipients,
                                   const std::string& sender, const std::string& subject,
                                   const std::string& text) {
  std::string error;
  // Any error text from the gateway is discarded here. Only success or failure reaches the
  // session.
  return SmtpDeliverMessage(recipients, sender, subject, text, error);
}
