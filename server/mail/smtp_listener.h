// The SMTP server and relay client on the main loop: the IPv4 listener on
// the SMTP port ("Port" under "SMTP", else 25) with its inbound connections,
// and the outgoing messages to the relay ("MailRelayAddress", port
// "MailRelayPort" under "SMTP", else 25), each on a connection of its own.
// Installed as the gateway's SMTP side (SetSmtpListenerFactory).
//
// Outgoing messages wait, in order, while the relay's address is not known
// or "MaxConnections" relay connections are open (-1 means 30); a relay that
// cannot be looked up or reached bounces them. Every one is also kept on
// disk (CRelaySpool) until the relay took it or it went back to its sender,
// and a start queues what was kept before anything new. Connections silent
// for five minutes are closed (an outbound one bounces its message). What
// waits is counted (GetRelayBacklog) for the gateway's bound. No relay
// connection opens while held (HoldRelay: the server's start has not
// succeeded yet). At the server's stop the messages on open relay
// connections go back to their senders, and so do waiting ones kept in
// memory only; waiting ones kept on disk stay for the next start.
#pragma once
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/mail/relay_spool.h"
#include "server/mail/smtp_dialogue.h"
#include "common/smtp_domains.h"
#include "server/mail/smtp_gateway.h"
#include "server/mail/smtp_relay_dialogue.h"

class CSmtpSession;

class CSmtpListener : public CSmtpListenerBase, public qn::smtp::DialogueHost {
 public:
  static constexpr uint16_t kDefaultPort = 25;
  static constexpr std::chrono::seconds kSilenceLimit{300};
  static constexpr int kDefaultRelayConnections = 30;

  explicit CSmtpListener(const SmtpGatewayConfig& config);
  ~CSmtpListener() override;
  CSmtpListener(const CSmtpListener&) = delete;
  CSmtpListener& operator=(const CSmtpListener&) = delete;

  unsigned GetStatus() const override { return m_nStatus; }
  bool Listen(bool on) override;
  std::string GetPrimaryDomain() const override { return m_domains.Primary(); }
  void QueueRelayMessage(const std::string& senderAddress, const std::string& senderName,
                         const std::string& recipient, const std::string& subject,
                         const std::string& body) override;
  void QueueRelayMessages(const std::string& senderAddress, const std::string& senderName,
                          const std::vector<std::string>& recipients, const std::string& subject,
                          const std::string& body) override;
  bool QueueKeptRelayMessages(const std::string& senderAddress, const std::string& senderName,
                              const std::vector<std::string>& recipients, const std::string& subject,
                              const std::string& body) override;
  RelayLoad GetRelayBacklog() const override { return m_backlog; }
  void HoldRelay(bool held) override;
  void ReturnUnrelayed(const std::string& line) override;

  // Lists an accepted connection and greets it; its number.
  uint32_t OpenSession(asio::ip::tcp::socket socket);
  // Lists an outgoing connection for the message and connects it.
  uint32_t OpenSession(CSmtpEnvelope envelope);
  // Unlinks and deletes the connection (an outbound one whose dialogue is
  // not done bounces first). Not from inside the connection's own handler.
  void CloseSession(uint32_t id);
  // The outbound connection's message was relayed, or refused and
  // `returned` to its sender: it is kept no longer. One not returned stays
  // kept for the next start.
  void SettleRelay(uint32_t id, bool returned);
  CSmtpSession* FindSession(uint32_t id);
  // Closes the connections silent for kSilenceLimit at `now` (the sweep's
  // work, reachable for tests).
  void CloseIdleSessions(std::chrono::steady_clock::time_point now);

  // The port the listener is bound to; 0 when it does not listen.
  uint16_t GetListeningPort() const;
  size_t GetSessionCount() const { return m_sessions.size(); }
  size_t GetRelayConnectionCount() const { return m_nRelayConnections; }
  size_t GetWaitingCount() const { return m_waiting.size(); }
  // Letters kept on disk with a message not yet relayed or returned.
  size_t GetKeptCount() const { return m_spool.GetKeptCount(); }
  // Why the last Listen(true) failed; empty after a success.
  const std::string& GetListenFailure() const { return m_strListenFailure; }

  // The dialogue's host.
  std::string GetHostName() const override { return m_domains.HostName(); }
  bool IsLocalDomain(const std::string& domain) const override { return m_domains.IsLocal(domain); }
  bool VerifyRecipient(const std::string& name) override;
  bool DeliverMessage(const std::vector<std::string>& recipients, const std::string& sender,
                      const std::string& subject, const std::string& text) override;

 private:
  // A message waiting for a relay connection; composed when it gets one.
  struct Waiting {
    std::string senderAddress, senderName;
    std::vector<std::string> recipients;
    std::string subject, body;
    std::time_t posted;
    size_t bytes;      // as counted in the backlog
    uint64_t kept;     // its letter in the spool; 0 when kept in memory only
    size_t keptIndex;  // its recipient in that letter
  };
  // A message on a relay connection.
  struct Sending {
    size_t bytes;
    uint64_t kept;  // 0 once settled
    size_t keptIndex;
  };

  void LookUpHostName();
  // Opens the spool and queues what it kept.
  void QueueKept();
  // Keeps the letter on disk and queues a message per recipient; with
  // `onlyKept`, a letter that cannot be kept is not queued (false).
  bool QueueLetter(const qn::smtp::SpooledLetter& letter, bool onlyKept);
  void Enqueue(const qn::smtp::SpooledLetter& letter, uint64_t kept, size_t index);
  void LookUpRelay();
  // Opens relay connections for waiting messages while the limit allows.
  void PumpRelay();
  void PostPump();
  // Empties the waiting queue, and the backlog of what it held.
  std::deque<Waiting> TakeWaiting();
  // The message goes back to its sender with `line`.
  void Bounce(const Waiting& message, const std::string& line);
  // Every waiting message bounces with `line`.
  void BounceWaiting(const std::string& line);
  CSmtpEnvelope Compose(const Waiting& message) const;
  void AcceptNext();
  void ArmSweep();
  uint32_t AddSession(std::unique_ptr<CSmtpSession> session);

  unsigned m_nStatus = 0;
  qn::smtp::Domains m_domains;
  std::string m_strRelayName;
  asio::ip::tcp::endpoint m_relay;
  bool m_bRelayLookup = false;  // a look-up of the relay is under way
  bool m_bHostLookup = false;   // the host's official name is being looked up
  uint16_t m_nPort = kDefaultPort;
  uint16_t m_nRelayPort = kDefaultPort;
  size_t m_nMaxRelayConnections = kDefaultRelayConnections;
  size_t m_nRelayConnections = 0;
  std::string m_strListenFailure;

  std::unique_ptr<asio::ip::tcp::acceptor> m_pAcceptor;
  asio::ip::tcp::resolver m_resolver;
  asio::steady_timer m_sweep;
  bool m_bPumpPosted = false;
  bool m_bRelayHeld = false;
  bool m_bAcceptPending = false;
  // Handlers hold a copy and find null once the listener is gone.
  std::shared_ptr<CSmtpListener*> m_token;

  uint32_t m_nNextId = 1;
  std::list<std::unique_ptr<CSmtpSession>> m_sessions;  // in order of creation
  std::unordered_map<uint32_t, std::list<std::unique_ptr<CSmtpSession>>::iterator> m_byId;
  std::deque<Waiting> m_waiting;
  // Every message the relay has not taken: waiting, or on a relay connection
  // (by connection number).
  RelayLoad m_backlog;
  std::unordered_map<uint32_t, Sending> m_sending;
  CRelaySpool m_spool;
};
