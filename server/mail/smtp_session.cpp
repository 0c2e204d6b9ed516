/*
 * Drives one SMTP connection's socket on the main loop and hands its bytes to the one dialogue the
 * constructor made: inbound or relay. Control runs from a readiness wait (WaitForRead) or a posted
 * read into OnReadable, which reads into the shared buffer and feeds Consume; each pass ends in
 * Flush, which writes the dialogue's output and resumes a paused read once that output has room.
 * Every asynchronous handler holds a copy of m_token and does nothing once the destructor has
 * nulled it. A session is never deleted in place: RequestClose posts the listener's CloseSession,
 * and an outbound message is settled with the listener once its dialogue is done.
 */
#include "server/mail/smtp_session.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <ctime>

#include "platform/main_loop.h"
#include "server/mail/smtp_gateway.h"
#include "server/mail/smtp_listener.h"
#include "server/mail/smtp_relay_text.h"

namespace {

// One receive buffer for every SMTP connection: a connection keeps only
// what its dialogue holds.
char g_readBuffer[16 * 1024];
// Bytes taken from one connection before the others get their turn.
constexpr size_t kReadBudget = 64 * 1024;

std::string PeerAddress(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "0.0.0.0";
  const auto address = peer.address();
  return address.is_v4() ? address.to_v4().to_string() : address.to_string();
}

}  // namespace

CSmtpSession::CSmtpSession(CSmtpListener& listener, uint32_t id, asio::ip::tcp::socket socket)
    : m_listener(listener),
      m_nId(id),
      m_socket(std::move(socket)),
      m_token(std::make_shared<CSmtpSession*>(this)),
      m_lastActivity(std::chrono::steady_clock::now()),
      m_bConnected(true) {
  // Only this constructor makes m_pInbound, so its presence is what IsInbound and Output test.
  m_pInbound = std::make_unique<qn::smtp::Dialogue>(listener, PeerAddress(m_socket));
  asio::error_code ec;
  // Non-blocking mode lets OnReadable and Flush loop on read_some and write_some until would_block
  // without stalling the loop; a failure to set it is ignored.
  m_socket.non_blocking(true, ec);
}

// The socket is not opened here, and m_bConnected stays false until the connect in Start(endpoint)
// succeeds, so Flush writes nothing before then.
CSmtpSession::CSmtpSession(CSmtpListener& listener, uint32_t id, CSmtpEnvelope envelope,
                           const std::string& hostName, const std::string& primaryDomain)
    : m_listener(listener),
      m_nId(id),
      m_socket(qn::MainLoop()),
      m_token(std::make_shared<CSmtpSession*>(this)),
      m_lastActivity(std::chrono::steady_clock::now()) {
  m_pRelay = std::make_unique<qn::smtp::RelayDialogue>(std::move(envelope), hostName, primaryDomain);
}

// Nulling the shared token first makes every pending handler's copy see null and return, so none
// of them touches the freed session.
CSmtpSession::~CSmtpSession() {
  *m_token = nullptr;
  asio::error_code ec;
  m_socket.close(ec);
}

// Each constructor makes exactly one dialogue, so the other pointer is null.
std::string& CSmtpSession::Output() { return m_pInbound ? m_pInbound->Output() : m_pRelay->Output(); }

size_t CSmtpSession::GetPendingOutput() const {
  return m_pInbound ? m_pInbound->Output().size() : m_pRelay->Output().size();
}

void CSmtpSession::Start() {
  // Inbound only, as m_pInbound is used without a check; the server speaks first, so the greeting
  // goes out before the first read.
  m_pInbound->Greet(std::time(nullptr));
  Flush();
  WaitForRead();
}

void CSmtpSession::Start(const asio::ip::tcp::endpoint& relay) {
  // A failed connect only requests the close; the listener's close then reaches OnClosing, which
  // lets the relay dialogue settle the message.
  m_socket.async_connect(relay, [token = m_token](const asio::error_code& ec) {
    CSmtpSession* self = *token;
    if (self == nullptr) return;
    if (ec) {
      self->RequestClose();
      return;
    }
    asio::error_code ignored;
    self->m_socket.non_blocking(true, ignored);
    self->m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->m_bConnected = true;
    // The connect counts as activity, so the silence limit is measured from it rather than from
    // construction.
    self->m_lastActivity = std::chrono::steady_clock::now();
    self->WaitForRead();
  });
}

void CSmtpSession::WaitForRead() {
  // An error, as when the socket is closed, ends the chain without reading or rearming.
  m_socket.async_wait(asio::socket_base::wait_read, [token = m_token](const asio::error_code& ec) {
    if (*token == nullptr || ec) return;
    (*token)->OnReadable();
  });
}

void CSmtpSession::PostRead() {
  // Readiness is edge-triggered: a read that stopped before the socket was
  // empty goes on from the loop.
  asio::post(qn::MainLoop(), [token = m_token] {
    if (*token != nullptr) (*token)->OnReadable();
  });
}

// Input held back by a full output is offered before the socket is read again, so byte order is
// kept; if the dialogue still cannot take it all, reading stops until Flush resumes it.
void CSmtpSession::OnReadable() {
  if (m_bCloseRequested || m_bCloseAfterFlush) return;
  if (!m_pending.empty()) {
    std::string held;
    held.swap(m_pending);
    const bool more = Consume(held.data(), held.size());
    Flush();
    if (!more) return;
  }
  size_t taken = 0;
  // After kReadBudget bytes, e.g. four full 16 KiB reads (65536), the loop ends and a posted read
  // carries on, letting other connections run in between.
  while (taken < kReadBudget) {
    asio::error_code ec;
    const size_t n = m_socket.read_some(asio::buffer(g_readBuffer), ec);
    // The socket is drained: rearm the readiness wait, then send whatever this input produced.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitForRead();
      Flush();
      return;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      // The peer closed or the connection failed: nothing more can come.
      Flush();
      RequestClose();
      return;
    }
    taken += n;
    // Only received bytes refresh the activity time; sending does not.
    m_lastActivity = std::chrono::steady_clock::now();
    const bool more = Consume(g_readBuffer, n);
    if (!more) {
      Flush();
      return;
    }
  }
  Flush();
  PostRead();
}

bool CSmtpSession::Consume(const char* data, size_t size) {
  // The relay dialogue takes every byte; reading stops only once a close has been requested.
  if (m_pRelay) {
    m_pRelay->Feed(data, size);
    AfterRelayInput();
    return !m_bCloseRequested;
  }
  const size_t used = m_pInbound->Feed(data, size);
  if (m_pInbound->IsQuit()) {
    // What follows QUIT is never read.
    m_bCloseAfterFlush = true;
    return false;
  }
  if (used < size) {
    // The replies wait for the peer to read them; so does the rest.
    m_pending.assign(data + used, size - used);
    // Flush sees this flag and posts a read once the output falls below kOutputPause.
    m_bReadPaused = true;
    return false;
  }
  return true;
}

void CSmtpSession::AfterRelayInput() {
  SettleRelay();
  if (m_pRelay->WantsClose()) RequestClose();
}

void CSmtpSession::SettleRelay() {
  // With no bounce, true lets the listener drop a relayed message from the spool; a bounce that
  // could not be stored passes false, so the message stays kept.
  bool returned = true;
  if (std::optional<std::string> bounce = m_pRelay->TakeBounce())
    returned = ReturnToSender(m_pRelay->GetEnvelope(), *bounce);
  if (!m_pRelay->IsDone() || m_bSettled) return;
  // The flag limits the listener's SettleRelay to one call, since input, OnClosing and GiveUp can
  // all arrive here after the dialogue is done.
  m_bSettled = true;
  m_listener.SettleRelay(m_nId, returned);
}

void CSmtpSession::Flush() {
  // Nothing is written before the outbound connect completes or while a write wait is armed, so at
  // most one wait_write is pending.
  if (!m_bConnected || m_bWriteWaiting) return;
  std::string& out = Output();
  while (!out.empty()) {
    asio::error_code ec;
    const size_t sent = m_socket.write_some(asio::buffer(out), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      m_bWriteWaiting = true;
      m_socket.async_wait(asio::socket_base::wait_write, [token = m_token](const asio::error_code& e) {
        CSmtpSession* self = *token;
        if (self == nullptr) return;
        self->m_bWriteWaiting = false;
        if (e) return;
        self->Flush();
      });
      return;
    }
    // A write error discards the output, which can no longer reach the peer, and closes.
    if (ec) {
      out.clear();
      RequestClose();
      return;
    }
    out.erase(0, sent);
  }
  // Reached only after all output was written, so the QUIT reply is out before Finish.
  if (m_bCloseAfterFlush) {
    Finish();
    return;
  }
  // Resuming through a posted read keeps OnReadable from running again inside its own Flush.
  if (m_bReadPaused && out.size() < qn::smtp::Dialogue::kOutputPause) {
    m_bReadPaused = false;
    PostRead();
  }
}

void CSmtpSession::Finish() {
  // The last reply is out; unread input is drained first, so the close is
  // not a reset that could take the reply with it.
  asio::error_code ec;
  m_socket.shutdown(asio::socket_base::shutdown_send, ec);
  // At most 16 reads of 16 KiB (256 KiB) are drained; on the non-blocking socket the loop stops at
  // the first would_block or end of stream.
  for (int i = 0; i < 16; ++i) {
    m_socket.read_some(asio::buffer(g_readBuffer), ec);
    if (ec) break;
  }
  RequestClose();
}

// The flag makes repeated requests post only once; the deferred call keeps CloseSession out of the
// session's own handler, and the token check drops it if the session is already gone.
void CSmtpSession::RequestClose() {
  if (m_bCloseRequested) return;
  m_bCloseRequested = true;
  const uint32_t id = m_nId;
  CSmtpListener* listener = &m_listener;
  asio::post(qn::MainLoop(), [token = m_token, listener, id] {
    if (*token != nullptr) listener->CloseSession(id);
  });
}

void CSmtpSession::OnClosing() {
  // Inbound sessions have nothing to settle; for outbound ones the dialogue learns of the close,
  // then any bounce it yields is returned and the listener is told.
  if (!m_pRelay) return;
  m_pRelay->OnClosed();
  SettleRelay();
}

void CSmtpSession::GiveUp(const std::string& line) {
  if (!m_pRelay) return;
  m_pRelay->GiveUp(line);
  SettleRelay();
}

bool CSmtpSession::ReturnToSender(const CSmtpEnvelope& envelope, const std::string& body) {
  // The bounce goes to the envelope's sender alone, from the gateway's name with the fixed bounce
  // subject; the error text is dropped and only the success flag is kept.
  std::string error;
  return SmtpDeliverMessage({envelope.senderAddress}, GetSmtpGatewayName(), qn::smtp::kBounceSubject,
                            body, error);
}
