/*
 * Keeps the process-wide server pointer and connection numbering, and gives every connection a
 * plain output list plus the hello handshake. A hello from a client older than the current program
 * announces an update. PumpUpdate then sends a header with the file's size and time, and 1024-byte
 * pieces after it. A pulse drives those steps, or the client's own packets do when it pulls. The
 * pulse rests while output is backlogged and is remade in OnOutputDrained. EndUpdate returns the
 * connection to kNormal.
 */
#include "server/core/transport_base.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/byte_block.h"
#include "common/helpers.h"
#include "common/pulse.h"
#include "platform/path_layer.h"
#include "server/core/member_link.h"
#include "server/core/request_packet.h"
#include "server/core/server.h"

namespace {
CServer* g_pServer = nullptr;
// Numbers start at 1 and each new connection takes the next; they are never handed back.
int g_nNextConnection = 1;

constexpr size_t kUpdatePiece = 1024;

void SendBytes(CTransportBase* connection, const std::vector<uint8_t>& bytes) {
  connection->SendParts(bytes.data(), bytes.size(), nullptr, 0);
}

// Found as the version reader finds them, without regard to case: a file
// whose version announced an update must also be the one sent.
std::string ClientFile(const std::string& directory, const char* name) {
  return qn::path::FindExistingNoCase(directory + name);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

void CTransportBase::SetServer(CServer* server) { g_pServer = server; }
CServer* CTransportBase::GetServer() { return g_pServer; }

CTransportBase::CTransportBase()
    : m_nConnection(g_nNextConnection++), m_tCreated(std::time(nullptr)), m_tLastPacket(m_tCreated) {}

// The update pulse stops before its file closes, so no later step reads a closed file.
CTransportBase::~CTransportBase() {
  CPulse::Stop(m_pUpdatePulse);
  m_pUpdatePulse = nullptr;
  if (m_pUpdateFile != nullptr) std::fclose(m_pUpdateFile);
  if (g_pServer != nullptr) g_pServer->RemoveConnection(this);
  DeleteConnectionUser(m_pUser);
  m_pUser = nullptr;
  ClearOutput();
}

// The base deletes itself at once; the caller must not touch the connection afterwards.
void CTransportBase::Disconnect() { delete this; }

void CTransportBase::Send(CByteBlock* payload, int32_t /*flag*/) { m_queue.push_back(payload); }

void CTransportBase::SendParts(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength) {
  // Head and body are copied into one block, so the caller keeps its buffers.
  auto* payload = new CByteBlock(nullptr, static_cast<int32_t>(headLength + bodyLength));
  if (headLength > 0) std::memcpy(payload->data, head, headLength);
  if (bodyLength > 0) std::memcpy(payload->data + headLength, body, bodyLength);
  Send(payload, 0);
}

void CTransportBase::ClearOutput() {
  for (CByteBlock* block : m_queue) delete block;
  m_queue.clear();
}

void CTransportBase::OnPacket(CByteBlock* block, bool& ended) {
  m_tLastPacket = std::time(nullptr);
  // Without a server the packet is still freed here, since this call takes it.
  if (g_pServer == nullptr) {
    delete block;
    return;
  }
  g_pServer->RoutePacket(this, block, ended);
}

void CTransportBase::OnHandshakePacket(CByteBlock* packet, bool& ended) {
  // Owning the packet here frees it on every return path.
  std::unique_ptr<CByteBlock> owned(packet);
  // Past the hello, each packet drives one update step; a pulling client asks for every step this
  // way.
  if (m_nHandshakeState != kHelloExpected) {
    PumpUpdate();
    return;
  }
  const auto hello = qn::ParseHello(packet->data, static_cast<size_t>(packet->length));
  if (!hello) {
    m_nHandshakeState = kNormal;
    ended = true;
    CloseAtOnce();
    return;
  }
  // A parsed hello of another type closes the connection but leaves the handshake state as it was.
  if (hello->type != 1) {
    ended = true;
    CloseAtOnce();
    return;
  }
  m_nClientFlags = hello->flags;
  m_fClientVersion = hello->version;
  const float current = GetClientProgramVersion();
  // The negated comparisons also send {1,0} when either version is NaN. Current 2.05 with client
  // 2.05: not older, so no update; client 2.01 gets one.
  if (!(current > 0.0f) || !(m_fClientVersion < current)) {
    SendBytes(this, {1, 0});
    m_nHandshakeState = kNormal;
    return;
  }
  // A pulling client gets {2,1} and no pulse; otherwise the pulse pushes the steps.
  if (m_nClientFlags & qn::kHelloFlagPullUpdate) {
    SendBytes(this, {2, 1});
  } else {
    m_pUpdatePulse = new CPulse(&CTransportBase::UpdatePulseStep, this);
    SendBytes(this, {2, 0});
  }
  m_nHandshakeState = kUpdateAnnounced;
}

void CTransportBase::UpdatePulseStep(void* connection) {
  auto* self = static_cast<CTransportBase*>(connection);
  if (self->IsOutputBacklogged()) {
    // A slow client: rest until its queue drains instead of queueing the
    // whole file in memory.
    CPulse::Stop(self->m_pUpdatePulse);
    self->m_pUpdatePulse = nullptr;
    self->m_bUpdateWaitsForDrain = true;
    self->m_bDrainWanted = true;
    return;
  }
  self->PumpUpdate();
}

void CTransportBase::PumpUpdate() {
  if (m_nHandshakeState == kUpdateAnnounced) {
    const std::string directory = GetProgramDirectory();
    std::string path = ClientFile(directory, "QUILLNET.EXE");
    // A client at 2.01, for instance, gets the updater instead, if that file exists.
    if (static_cast<double>(m_fClientVersion) < 2.02) {
      const std::string updater = ClientFile(directory, "QNCLIUPD.EXE");
      if (FileExists(updater)) path = updater;
    }
    struct stat st;
    m_pUpdateFile = std::fopen(path.c_str(), "rb");
    if (m_pUpdateFile == nullptr || ::fstat(fileno(m_pUpdateFile), &st) != 0) {
      // The client was told an update comes; with no file the connection
      // goes on as if accepted.
      EndUpdate();
      return;
    }
    // Size and modification time are cut to 32 bits for the header.
    SendBytes(this, qn::EncodeUpdateHeader(static_cast<uint32_t>(st.st_size),
                                           static_cast<uint32_t>(st.st_mtime)));
    m_nHandshakeState = kUpdateSending;
    return;
  }
  if (m_nHandshakeState == kUpdateSending) {
    uint8_t piece[kUpdatePiece];
    // A read of zero bytes (end of file or a read error) ends the update on this step.
    const size_t n = std::fread(piece, 1, sizeof piece, m_pUpdateFile);
    if (n > 0) {
      SendParts(piece, n, nullptr, 0);
      return;
    }
    EndUpdate();
    return;
  }
  // In any other state the step only ends the update.
  EndUpdate();
}

void CTransportBase::EndUpdate() {
  if (m_pUpdateFile != nullptr) std::fclose(m_pUpdateFile);
  m_pUpdateFile = nullptr;
  m_nHandshakeState = kNormal;
  m_bUpdateWaitsForDrain = false;
  // From inside its own step the pulse ends after the step returns.
  CPulse::Stop(m_pUpdatePulse);
  m_pUpdatePulse = nullptr;
  // Lets the derived connection look again at whether it may close.
  OnReplyEnded();
}

void CTransportBase::OnOutputDrained() {
  m_bDrainWanted = false;
  if (m_bUpdateWaitsForDrain) {
    m_bUpdateWaitsForDrain = false;
    // The pulse is remade only while the update is still under way; EndUpdate may have run
    // meanwhile.
    if (m_nHandshakeState == kUpdateAnnounced || m_nHandshakeState == kUpdateSending)
      m_pUpdatePulse = new CPulse(&CTransportBase::UpdatePulseStep, this);
  }
  // The server is told as well, so other producers resting on this queue go on.
  if (g_pServer != nullptr) g_pServer->OnOutputDrained(this);
}
