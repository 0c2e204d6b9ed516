/*
 * Runs the server's lifetime and its tables of connections and open requests. Start probes every
 * service class and the TCP transport, starts listening, claims the shared counter block, and only
 * after that removes leftover uploads; Stop undoes these steps. Connections sit in a list indexed
 * by pointer and by number, requests in a list indexed by connection: RoutePacket creates, feeds
 * or ends requests, and RemoveContext is the only code shown that takes a request out of its list
 * and releases it. m_lock guards the connection list in Stop, AddConnection and
 * DropSilentConnections.
 */
#include "server/core/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/byte_block.h"
#include "common/event_log_source.h"
#include "common/module_registration.h"
#include "common/outgoing_message.h"
#include "platform/main_loop.h"
#include "server/core/api_log.h"
#include "server/core/counter_block.h"
#include "server/core/request_context.h"
#include "server/core/request_packet.h"
#include "server/core/service_base.h"
#include "server/core/service_factory.h"
#include "server/core/stop_request.h"
#include "server/core/tcp_listener.h"
#include "server/core/transport_tcp.h"
#include "server/core/upload_journal.h"
#include "data_access/connection_pool.h"

CServer::CServer() = default;

CServer::~CServer() {
  for (CRequestContext* request : m_requests) delete request;
}

// Remembers in m_bStartCut whether a stop was requested; Start checks it before each probe and
// before listening, so a stop asked during start ends it early.
bool CServer::StartIsCut() {
  m_bStartCut = IsStopRequested();
  return m_bStartCut;
}

bool CServer::Start() {
  InitDatabasePool();
  LoadWinSock();
  CModuleRegistration::InitAll();
  // Every class is created once and asked whether it is available, so that
  // a broken class shows at start rather than at the first request.
  for (const CServiceClass& serviceClass : GetServiceClasses()) {
    if (StartIsCut()) return false;
    try {
      // The probe lives for one iteration only; an exception from creating it or from IsAvailable
      // is logged and start goes on with the next class.
      std::unique_ptr<CServiceBase> probe(serviceClass.create());
      probe->IsAvailable();
    } catch (...) {
      WriteApiLog("# Exception while creating " + serviceClass.className + "\r\n");
    }
  }
  {
    CTransportTCP probe;
    probe.IsAvailable();
  }
  if (StartIsCut()) return false;
  // The listener's result is acted on only after the counter block, so a second server reports the
  // block's refusal or "already running" rather than the taken port.
  const bool listening = StartTransports(this);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  m_pStatusBlock = std::make_unique<CCounterBlock>(
      CCounterBlock::NameForRoot("QuillnetSvrAndConnections"));
  if (m_pStatusBlock->GetAddress() == nullptr) {
    // A second server of the installation also finds the port taken: the
    // block's answer says what is really wrong.
    if (!m_pStatusBlock->GetRefusal().empty()) {
      std::fprintf(stderr, "%s\n", m_pStatusBlock->GetRefusal().c_str());
      // EACCES when the block gives a refusal text, EBUSY otherwise; the block is dropped in both
      // cases so Stop finds none to close.
      m_nStartError = EACCES;
    } else {
      std::fprintf(stderr, "An instance of the Quillnet NT Server is (probably) already running.\n");
      m_nStartError = EBUSY;
    }
    m_pStatusBlock.reset();
    return false;
  }
  if (!listening) {
    // A server without its listener would run on, reachable by nobody.
    std::fprintf(stderr, "%s\n", ClientListenerFailure().c_str());
    ReportEventError(ClientListenerFailure());
    // The listener's own errno becomes the start error.
    m_nStartError = static_cast<uint32_t>(ClientListenerErrno());
    return false;
  }
  m_pStatusBlock->Initialise();
  // Only now is this the installation's one server: what a killed one left
  // of its uploads is no other server's.
  RemoveLeftoverUploadFiles();
  CModuleRegistration::StartedAll();
  // Silent connections go with the user timer's pass (user_timer).
  return true;
}

void CServer::Stop() {
  StopTransports();
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // RemoveConnection unlinks the front and ends its requests before the delete, so the list
    // shrinks by one each pass and the loop ends.
    while (!m_connections.empty()) {
      CTransportBase* connection = m_connections.front();
      RemoveConnection(connection);
      delete connection;
    }
  }
  CModuleRegistration::TermAll();
  TermDatabasePool();
  UnloadWinSock();
  if (m_pStatusBlock) m_pStatusBlock->Close();
  m_pStatusBlock.reset();
  CTransportBase::SetServer(nullptr);
}

bool CServer::AddConnection(CTransportBase* connection) {
  // On refusal the connection is deleted here, so a caller must not touch the pointer after false.
  if (!IsAcceptingConnections()) {
    delete connection;
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_connections.push_back(connection);
    // The stored iterator lets RemoveConnection erase from the list without searching it.
    m_index[connection] = std::prev(m_connections.end());
    m_byNumber[connection->GetConnectionNumber()] = connection;
    connection->m_bListed = true;
  }
  connection->SetHandshakeState(CTransportBase::kHelloExpected);
  return true;
}

void CServer::RemoveConnection(CTransportBase* connection) {
  const auto it = m_index.find(connection);
  if (it != m_index.end()) {
    m_connections.erase(it->second);
    m_index.erase(it);
    m_byNumber.erase(connection->GetConnectionNumber());
    connection->m_bListed = false;
  }
  if (connection->m_nOpenRequests == 0) return;
  const std::vector<CRequestContext*>* listed = RequestsOf(connection);
  if (listed == nullptr) return;
  // A copy, since RemoveContext erases from this vector and may erase its map entry while the loop
  // runs.
  const std::vector<CRequestContext*> gone = *listed;
  for (CRequestContext* request : gone) RemoveContext(request);
}

std::vector<CRequestContext*>* CServer::RequestsOf(const CTransportBase* connection) {
  const auto it = m_byConnection.find(connection);
  return it == m_byConnection.end() ? nullptr : &it->second;
}

void CServer::RemoveContext(CRequestContext* request) {
  // m_bListed makes a second removal of the same request a no-op.
  if (!request->m_bListed) return;
  m_requests.erase(request->m_listPos);
  request->m_bListed = false;
  const auto own = m_byConnection.find(request->GetConnection());
  if (own != m_byConnection.end()) {
    std::vector<CRequestContext*>& list = own->second;
    list.erase(std::find(list.begin(), list.end(), request));
    if (list.empty()) m_byConnection.erase(own);
  }
  --request->GetConnection()->m_nOpenRequests;
  UpdateOpenRequests();
  request->GetConnection()->OnReplyEnded();
  // Release comes last, after every other use of the request.
  request->Release();
}

void CServer::UpdateOpenRequests() {
  if (m_pStatusBlock)
    m_pStatusBlock->SetTotal(CCounterBlock::kOpenRequests, static_cast<uint32_t>(m_requests.size()));
}

void CServer::RoutePacket(CTransportBase* connection, CByteBlock* packet, bool& ended) {
  if (connection->GetHandshakeState() != CTransportBase::kNormal) {
    connection->OnHandshakePacket(packet, ended);
    return;
  }
  // Packets shorter than 3 bytes are dropped without reply.
  if (packet->length < 3) {
    delete packet;
    return;
  }
  const uint16_t id = qn::GetPacketRequestId(packet->data, static_cast<size_t>(packet->length));
  // A nonzero id addresses an open request of this connection: kPacketMoreData feeds it, any other
  // packet with that id ends it, and an unknown id is dropped.
  if (id != 0) {
    CRequestContext* found = nullptr;
    if (const std::vector<CRequestContext*>* listed = RequestsOf(connection)) {
      for (CRequestContext* request : *listed) {
        if (request->GetRequestId() == id) {
          found = request;
          break;
        }
      }
    }
    if (found == nullptr) {
      delete packet;
    } else if (packet->data[0] == qn::kPacketMoreData) {
      found->OnFollowUpPacket(packet);
    } else {
      delete packet;
      RemoveContext(found);
    }
    return;
  }
  // Past kMaxOpenRequests the whole connection is closed, not just the packet refused.
  if (connection->m_nOpenRequests >= kMaxOpenRequests) {
    delete packet;
    WriteApiLogF("# Too many open requests, closing %d\r\n", connection->GetConnectionNumber());
    ended = true;
    connection->Disconnect();
    return;
  }
  bool requestEnded = false;
  auto* request = new CRequestContext(this, packet, connection, requestEnded);
  // A request that ended inside its constructor is released at once and never listed or counted.
  if (requestEnded) {
    request->Release();
    return;
  }
  request->m_listPos = m_requests.insert(m_requests.end(), request);
  request->m_bListed = true;
  m_byConnection[connection].push_back(request);
  ++connection->m_nOpenRequests;
  UpdateOpenRequests();
}

void CServer::SendToConnection(COutgoingMessage* message) {
  CByteBlock* payload = message->GetPayload();
  // The target may have gone since the message was made; its payload is then freed here.
  if (HasConnection(message->GetTarget()))
    message->GetTarget()->Send(payload, message->GetFlag());
  else
    delete payload;
  delete message;
}

bool CServer::HasConnection(const CTransportBase* connection) const {
  return m_index.find(connection) != m_index.end();
}

CTransportBase* CServer::FindConnectionByNumber(int number) const {
  const auto it = m_byNumber.find(number);
  return it == m_byNumber.end() ? nullptr : it->second;
}

void CServer::DropSilentConnections(std::time_t now) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    // The iterator is advanced before the delete, so the loop never uses the position of the
    // connection just deleted; a connection whose last packet is exactly kSilenceSeconds old
    // already goes.
    CTransportBase* connection = *it++;
    if (now - connection->GetLastPacketTime() >= kSilenceSeconds) delete connection;
  }
}

bool CServer::HasReplyUnderWay(const CTransportBase* connection) {
  // A reply counts as under way while the connection pushes an update or any of its requests'
  // services reports one.
  if (connection->IsPushingUpdate()) return true;
  const std::vector<CRequestContext*>* listed = RequestsOf(connection);
  if (listed == nullptr) return false;
  for (CRequestContext* request : *listed)
    if (CServiceBase* service = request->GetService(); service != nullptr && service->HasReplyUnderWay()) return true;
  return false;
}

void CServer::OnOutputDrained(CTransportBase* connection) {
  // Connections without open requests have no service to tell.
  if (connection->m_nOpenRequests == 0) return;
  const std::vector<CRequestContext*>* listed = RequestsOf(connection);
  if (listed == nullptr) return;
  // A copy: a service going on may end requests.
  const std::vector<CRequestContext*> waiting = *listed;
  for (CRequestContext* request : waiting)
    if (CServiceBase* service = request->GetService()) service->OnOutputDrained();
}
