/*
 * Runs chat rooms. A global list owns the rooms, each room lists the chat services of its
 * occupants, and each service keeps a pointer back to its room. A member enters through EnterRoom;
 * each later parameter packet reaches OnMoreParams, which posts public, private or multi-target
 * lines, counts acknowledgements or, when empty, leaves the room. Every line is one row of a fixed
 * four-column schema built by LineRow, and the schema goes out once per service ahead of its first
 * row. When the owner leaves a private room named after them, every other occupant is put out and
 * the room deleted; the destructors of rooms and services undo the two-way links.
 */
#include "server/services/service_chat.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>

#include "common/byte_block.h"
#include "common/module_registration.h"
#include "server/core/counter_block.h"
#include "server/core/request_context.h"
#include "server/core/request_packet.h"
#include "server/core/result_set.h"
#include "server/core/server.h"
#include "server/core/service_factory.h"
#include "server/core/transport_base.h"
#include "server/core/user.h"
#include "data_access/connection_pool.h"
#include "data_access/schema_recordsets.h"
#include "server/services/chat_invitations.h"

QN_REGISTER_SERVICE(CServiceChat);

namespace {

// Connection text for the chat database whose rooms LoadRooms reads at module start.
const std::string kChatConnect = "DSN=Quillnet Server;DBQ=QNCHAT.MDB";
// The occupant limit given to each private room created on entry.
constexpr int32_t kPrivateRoomMax = 100;
// In ack mode, how many delivered lines may await acknowledgement before DeliverLimited drops
// further ones.
constexpr int kAckLimit = 3;
// A row travels in one frame after the 3-byte packet header.
constexpr size_t kMaxRow = 32767 - 3;

// Owns its rooms: AddChatRoom allocates them, RemoveChatRoom deletes them, and TermModule empties
// the list.
std::vector<CChatRoom*> g_rooms;
// Ties InitModule and TermModule to module start and stop.
const CModuleRegistration s_chatModule(&CServiceChat::InitModule, &CServiceChat::TermModule);

// Adds delta to a server status total, and does nothing when there is no server or no status
// block.
void CountTotal(CCounterBlock::Total which, int32_t delta) {
  CServer* server = CTransportBase::GetServer();
  if (server != nullptr && server->GetStatusBlock() != nullptr)
    server->GetStatusBlock()->AddTotal(which, delta);
}

bool SameId(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A client text ends at its first zero byte, as in every other reply.
std::string UpToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

// Copies the text up to its first zero byte, its end or `limit` bytes, whichever comes first, then
// adds one zero: "hi" with limit 1 appends 'h' and 0. The npos from find is larger than any size,
// so a text with no zero byte is bounded by its size.
void AppendText(std::vector<uint8_t>& out, const std::string& text, size_t limit) {
  const size_t length = std::min({text.find('\0'), text.size(), limit});
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  out.push_back(0);
}

// A private room's name starts with '*' and names its owner after it; a lone "*" is not private.
bool IsPrivateName(const std::string& name) { return name.size() >= 2 && name[0] == '*'; }

}  // namespace

namespace qn::chat {

// Lays the row out as source, zero, destination, zero, code byte, text, zero, at most kMaxRow
// bytes in all: the three texts share kMaxRow - 4 bytes, taken in that order.
std::vector<uint8_t> LineRow(const std::string& source, const std::string& destination,
                             uint8_t code, const std::string& text) {
  // Three zero bytes and the code; the message gives way first.
  size_t room = kMaxRow - 4;
  std::vector<uint8_t> row;
  row.reserve(std::min(kMaxRow, source.size() + destination.size() + text.size() + 4));
  const size_t before = row.size();
  AppendText(row, source, room);
  // Subtracts the bytes copied, leaving out the zero just added. A 10-byte source and an empty
  // destination leave 32750, so a 40000-byte message is cut to 32750 and the row takes 11 + 1 + 1
  // + 32751 = 32764 bytes.
  room -= row.size() - before - 1;
  const size_t mid = row.size();
  AppendText(row, destination, room);
  room -= row.size() - mid - 1;
  row.push_back(code);
  AppendText(row, text, room);
  return row;
}

const std::vector<uint8_t>& LineSchema() {
  // Built once, on first use; the packet's bytes are copied into the vector, and the unique_ptr
  // frees the block.
  static const std::vector<uint8_t> schema = [] {
    CColumnTypes columns(4, -1);
    columns.AddColumn(kColumnString, "SrcUserID");
    columns.AddColumn(kColumnString, "DstUserID");
    columns.AddColumn(kColumnByte, "MsgCode");
    columns.AddColumn(kColumnString, "Message");
    std::unique_ptr<CByteBlock> body(columns.BuildPacket());
    return std::vector<uint8_t>(body->data, body->data + body->length);
  }();
  return schema;
}

}  // namespace qn::chat

// Rooms

CChatRoom::CChatRoom(std::string name, int32_t type, int32_t maxInRoom, int32_t keyId)
    : m_strName(std::move(name)), m_nType(type), m_nMaxInRoom(maxInRoom), m_nKeyID(keyId) {}

CChatRoom::~CChatRoom() {
  // Occupants still inside (module stop) keep no pointer to the room.
  while (!m_occupants.empty()) {
    CServiceChat* occupant = m_occupants.back();
    RemoveOccupant(occupant);
    occupant->ForgetRoom();
  }
}

// The first occupant puts the room on the in-use total. There is no duplicate test here;
// EnterRoom's HasOccupant check keeps each user id to one entry.
void CChatRoom::AddOccupant(CServiceChat* occupant) {
  if (m_occupants.empty()) CountTotal(CCounterBlock::kChatRooms, 1);
  m_occupants.push_back(occupant);
  CountTotal(CCounterBlock::kChatOccupants, 1);
}

// A service that is not listed is ignored without touching the totals, which lets LeaveRoom and
// PutOut remove an occupant that may already be gone. The last one out takes the room off the
// in-use total.
void CChatRoom::RemoveOccupant(CServiceChat* occupant) {
  const auto it = std::find(m_occupants.begin(), m_occupants.end(), occupant);
  if (it == m_occupants.end()) return;
  m_occupants.erase(it);
  CountTotal(CCounterBlock::kChatOccupants, -1);
  if (m_occupants.empty()) CountTotal(CCounterBlock::kChatRooms, -1);
}

bool CChatRoom::HasOccupant(const std::string& userId) const { return FindOccupant(userId) != nullptr; }

CServiceChat* CChatRoom::FindOccupant(const std::string& userId) const {
  for (CServiceChat* occupant : m_occupants)
    if (SameId(occupant->GetUserID(), userId)) return occupant;
  return nullptr;
}

// Counts occupants whose kind shares a bit with the mask; 255 counts everyone without looking at
// kinds.
int CChatRoom::CountOccupants(int mask) const {
  if (mask == 255) return static_cast<int>(m_occupants.size());
  int count = 0;
  for (const CServiceChat* occupant : m_occupants)
    if (occupant->GetKind() & mask) ++count;
  return count;
}

// A linear search by name without regard to case; null when no room matches.
CChatRoom* FindChatRoom(const std::string& name) {
  for (CChatRoom* room : g_rooms)
    if (SameId(room->m_strName, name)) return room;
  return nullptr;
}

CChatRoom* AddChatRoom(const std::string& name, int32_t type, int32_t maxInRoom, int32_t keyId) {
  g_rooms.push_back(new CChatRoom(name, type, maxInRoom, keyId));
  return g_rooms.back();
}

// Deletes the room even when it is not in the list; its destructor detaches any occupants still
// inside.
void RemoveChatRoom(CChatRoom* room) {
  const auto it = std::find(g_rooms.begin(), g_rooms.end(), room);
  if (it != g_rooms.end()) g_rooms.erase(it);
  delete room;
}

const std::vector<CChatRoom*>& GetChatRooms() { return g_rooms; }

// Module

void CServiceChat::InitModule() {
  LoadRooms();
  AddLogonHook(&CServiceChat::OnUserLogon);
}

// The logon hook is removed first. Each room is then deleted from the back, detaching its
// occupants, and the invitations are cleared last.
void CServiceChat::TermModule() {
  RemoveLogonHook(&CServiceChat::OnUserLogon);
  while (!g_rooms.empty()) RemoveChatRoom(g_rooms.back());
  ClearChatInvitations();
}

// Rooms from the database are public (type 0) and keep the table's size limit and key id. A
// failure partway through keeps the rooms read before it.
void CServiceChat::LoadRooms() {
  try {
    CChatRooms_2 rooms(GetDatabase(kChatConnect, false));
    rooms.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    for (; !rooms.IsEOF(); rooms.MoveNext())
      AddChatRoom(rooms.m_Room, 0, rooms.m_MaxInRoom, rooms.m_RoomKeyID);
  } catch (const std::exception&) {
    // The rooms read so far are the rooms of this run.
  }
}

// The service

CServiceChat::~CServiceChat() {
  // A service deleted while in a room leaves without a line to itself; the others still hear of
  // the leave.
  if (m_bInRoom) LeaveRoom(false);
}

int CServiceChat::ProcessRequest() {
  struct Item {
    const char* name;
    const char* alias;
    int (CServiceChat::*handler)();
  };
  static const Item kItems[] = {
      {"EnterRoom", "room", &CServiceChat::EnterRoom},
      {"GetRoomOccupants", "go", &CServiceChat::GetRoomOccupants},
      {"GetRoomNames", "gr", &CServiceChat::GetRoomNames},
      {"InviteUser", "i", &CServiceChat::InviteUser},
      {"UninviteUser", "u", &CServiceChat::UninviteUser},
      {"GetInvitedList", "gil", &CServiceChat::GetInvitedList},
  };
  // Any item needs a logged-on user. An item matches by its full name or its short alias, without
  // regard to case; anything else gets kResultMissing.
  if (GetUser() == nullptr) return qn::kResultMissing;
  for (const Item& item : kItems)
    if (SameId(GetItem(), item.name) || SameId(GetItem(), item.alias)) return (this->*item.handler)();
  return qn::kResultMissing;
}

bool CServiceChat::HasChatKey() const { return GetUser()->CanUseKey("Chat", "chat"); }

// The schema goes out once per service, with its first row of any kind; every later row follows it
// as more data on the same request.
void CServiceChat::SendRow(const std::vector<uint8_t>& schema, const std::vector<uint8_t>& row) {
  CRequestContext* request = GetRequest();
  if (!m_bSchemaSent) {
    m_bSchemaSent = true;
    request->SendData(new CByteBlock(schema.data(), static_cast<int32_t>(schema.size())));
  }
  request->SendMoreData(row.data(), row.size());
}

void CServiceChat::SendChatRow(const std::vector<uint8_t>& row) { SendRow(qn::chat::LineSchema(), row); }

// In ack mode each line counts against kAckLimit and is dropped, not queued, once three are
// unacknowledged. After three lines with no kAck, a fourth is lost until an ack lowers the count.
// Outside ack mode every line is sent.
void CServiceChat::DeliverLimited(const std::vector<uint8_t>& row) {
  if (m_bAckMode) {
    if (m_nUnacknowledged >= kAckLimit) return;
    ++m_nUnacknowledged;
  }
  SendChatRow(row);
}

// Only this service hears the refusal, as a line with no room, and the request fails. In ack mode
// that line counts against the limit too.
int CServiceChat::Refuse(uint8_t code) {
  PostChatLine(code, "", "", nullptr, kEveryone, "");
  return qn::kResultMissing;
}

int CServiceChat::EnterRoom() {
  CUser* user = GetUser();
  if (!HasChatKey()) return Refuse(kNoChatKey);

  std::string name, mode;
  if (GetParam(0, name) != 0) return qn::kResultBadParameters;
  name = UpToZero(name);
  if (name.empty()) return qn::kResultBadParameters;
  bool watcher = false;
  // "ackfilter" is set on the service before the later checks, so it stays on even when entry is
  // refused.
  if (GetParam(1, mode) == 0) {
    if (SameId(mode, "spy")) watcher = true;
    else if (SameId(mode, "ackfilter")) m_bAckMode = true;
    else return qn::kResultBadParameters;
  }

  m_bSysop = user->CanUseKey("Chat", "Sysop");
  if (watcher && !m_bSysop) return Refuse(kSpyRefused);

  CChatRoom* room = FindChatRoom(name);
  if (room != nullptr && room->HasOccupant(user->GetUserID())) return Refuse(kAlreadyIn);

  bool created = false;
  // Private rooms cannot be watched: watcher is reset, so every entrant to a private room is
  // ordinary.
  const bool isPrivate = IsPrivateName(name);
  if (isPrivate) {
    watcher = false;
    if (!user->CanUseKey("Chat", "Private")) return Refuse(kNoPrivateKey);
    // The owner is the name after '*', compared with the entrant's id without regard to case;
    // anyone else needs the owner's invitation.
    const std::string owner = name.substr(1);
    if (!SameId(owner, user->GetUserID()) && !IsChatInvited(owner, user->GetUserID()))
      return Refuse(kNotInvited);
    if (room == nullptr) {
      const CUser* ownerUser = FindUserByID(owner);
      // Takes the owner's id as the online user spells it when the owner is online, and the name
      // as typed otherwise; the room has kPrivateRoomMax places and key id -1.
      room = AddChatRoom("*" + (ownerUser != nullptr ? ownerUser->GetUserID() : owner), 1,
                         kPrivateRoomMax, -1);
      created = true;
    }
  } else if (room == nullptr) {
    return Refuse(kNoSuchRoom);
  }

  // Only occupants whose kind shares a bit with mask 5 count toward the limit, and a watcher skips
  // the test. A room made just now is deleted again on either refusal, so no empty private room
  // stays behind.
  if (!watcher && room->CountOccupants(5) == room->m_nMaxInRoom) {
    if (created) RemoveChatRoom(room);
    return Refuse(kRoomFull);
  }
  if (!user->HasKeyID(room->m_nKeyID)) {
    if (created) RemoveChatRoom(room);
    return Refuse(kNoRoomKey);
  }

  // Credits are taken before the occupant is added, by the cost of the room's key.
  user->DeductCredits(user->GetKeyIDCost(room->m_nKeyID));
  m_strUserID = user->GetUserID();
  m_nKind = watcher ? kWatcher : kOrdinary;
  m_pRoom = room;
  room->AddOccupant(this);
  m_bInRoom = true;

  PostChatLine(kInRoom, "", "", nullptr, kEveryone, "");
  std::string profile;
  try {
    profile = user->GetShortProfile();
  } catch (const std::exception&) {
    // The entry stands; the others see it without a profile.
  }
  // Sent with the entrant's kind as the audience: unless that kind equals kEveryone, PostChatLine
  // gives it only to watchers and sysops.
  PostChatLine(kEntered, m_strUserID, profile, room, m_nKind, "");

  if (isPrivate) user->ChargeKey("Chat", "Private");
  user->ChargeKey("Chat", "chat");
  PostAudit("EnterRoom", m_strUserID + " entered chat room " + name);
  return 0;
}

int CServiceChat::OnMoreParams() {
  // An empty follow-up means the client leaves. The room hears of it, the leaver too when
  // ordinary, and then the request ends.
  if (GetParams().empty()) {
    if (m_bInRoom) LeaveRoom(true);
    GetRequest()->EndRequest();  // this service is gone with it
    return 0;
  }
  if (!m_bInRoom) return qn::kResultMissing;

  int32_t code = 0;
  if (GetNextParamLong(code) != 0) return qn::kResultBadParameters;
  std::string text, destination;
  // The first parameter is the line code and goes into the row as sent. Codes 0 and 5 carry text
  // to the whole room; codes 1 and 6 carry text and a destination id.
  switch (code) {
    case 0:
    case 5:
      if (GetNextParam(text) != 0) return qn::kResultBadParameters;
      PostChatLine(static_cast<uint8_t>(code), m_strUserID, text, m_pRoom, kEveryone, "");
      return 0;
    case 1:
    case 6:
      if (GetNextParam(text) != 0 || GetNextParam(destination) != 0)
        return qn::kResultBadParameters;
      destination = UpToZero(destination);
      // A private line to nobody is dropped, never spoken to the room.
      if (!destination.empty())
        PostChatLine(static_cast<uint8_t>(code), m_strUserID, text, m_pRoom, kEveryone, destination);
      return 0;
    case kMultiLine: {
      // A multi-target line needs the code, the text and at least one name; with fewer it is
      // ignored, with success.
      if (GetParamCount() < 3) return 0;
      GetNextParam(text);
      PostToEach(text, GetParams());
      return 0;
    }
    case kAck:
      // An ack outside ack mode, or with nothing outstanding, changes nothing, so the count never
      // drops below zero.
      if (m_bAckMode && m_nUnacknowledged > 0) --m_nUnacknowledged;
      return 0;
    default:
      return qn::kResultMissing;
  }
}

// With no room, the line goes only to this service, through the ack limit. With a destination,
// only that occupant and the watchers get it, and nothing at all is sent when the destination is
// not in the room. Otherwise each occupant in the audience gets it, except that a sender in ack
// mode gets an ack row in place of its own line, outside the limit.
void CServiceChat::PostChatLine(uint8_t code, const std::string& source, const std::string& text,
                                CChatRoom* room, int audience, const std::string& destination) {
  const std::vector<uint8_t> line = qn::chat::LineRow(source, destination, code, text);
  if (room == nullptr) {
    DeliverLimited(line);
    return;
  }
  // Made only when needed: the same source and destination, code kAck and empty text.
  const auto ack = [&] { return qn::chat::LineRow(source, destination, kAck, ""); };
  // Sending never ends a request here (a connection over its output limit
  // closes from the loop), so the occupant list holds still during the walk;
  // the index walk is bounded all the same.
  const std::vector<CServiceChat*>& occupants = room->GetOccupants();
  if (!destination.empty()) {
    CServiceChat* target = room->FindOccupant(destination);
    if (target != nullptr) PostPrivateLine(line, ack(), room, target);
    return;
  }
  for (size_t i = 0; i < occupants.size(); ++i) {
    CServiceChat* occupant = occupants[i];
    // A narrowed audience reaches only watchers and sysops.
    if (audience != kEveryone && occupant->m_nKind != kWatcher && !occupant->m_bSysop) continue;
    if (occupant == this && m_bAckMode) SendChatRow(ack());
    else occupant->DeliverLimited(line);
  }
}

// The sender, unless it is the target, gets an ack in ack mode and its own copy otherwise; a
// target that is the sender gets the line once. Every other watcher gets each private line,
// outside the ack limit.
void CServiceChat::PostPrivateLine(const std::vector<uint8_t>& line, const std::vector<uint8_t>& ack,
                                   CChatRoom* room, CServiceChat* target) {
  if (target != this) {
    if (m_bAckMode) SendChatRow(ack);
    else DeliverLimited(line);
  }
  target->DeliverLimited(line);
  const std::vector<CServiceChat*>& occupants = room->GetOccupants();
  for (size_t i = 0; i < occupants.size(); ++i) {
    CServiceChat* watcher = occupants[i];
    if (watcher != this && watcher != target && watcher->m_nKind == kWatcher)
      watcher->SendChatRow(line);
  }
}

void CServiceChat::PostToEach(const std::string& text, const std::string& params) {
  // Each occupant named gets the line once, however often and in whatever
  // case the input names it: the occupant leaves the index with its line.
  // One pass over the input and one look-up per name, so a packet full of
  // names costs its length, not its length times the room.
  std::unordered_map<std::string, CServiceChat*> byId;
  for (CServiceChat* occupant : m_pRoom->GetOccupants())
    byId.emplace(FoldUserId(occupant->m_strUserID), occupant);
  // The first two fields of params are the code and the text, so `at` moves to the separator after
  // the text, and each field after that is a destination. With fewer than two separators the loop
  // never runs, since npos lies above params.size().
  size_t at = params.find(qn::kParamSeparator);
  at = at == std::string::npos ? params.size() : params.find(qn::kParamSeparator, at + 1);
  // The walk also stops once this service is out of the room or every occupant has been served.
  while (at < params.size() && m_bInRoom && !byId.empty()) {
    const size_t start = at + 1;
    at = std::min(params.find(qn::kParamSeparator, start), params.size());
    const std::string destination = UpToZero(params.substr(start, at - start));
    if (destination.empty()) continue;
    const auto found = byId.find(FoldUserId(destination));
    if (found == byId.end()) continue;
    CServiceChat* target = found->second;
    byId.erase(found);
    // As typed, as a line to that one occupant would carry it.
    PostPrivateLine(qn::chat::LineRow(m_strUserID, destination, kPrivateLine, text),
                    qn::chat::LineRow(m_strUserID, destination, kAck, ""), m_pRoom, target);
  }
}

void CServiceChat::LeaveRoom(bool announceToSelf) {
  CChatRoom* room = m_pRoom;
  // Cleared first, so the destructor's m_bInRoom test and PostToEach's loop see the service as out
  // of the room from here on.
  m_bInRoom = false;
  m_pRoom = nullptr;
  if (room == nullptr) return;
  // A request that is gone or going hears nothing more; the others still
  // hear of the leave.
  if (!announceToSelf) room->RemoveOccupant(this);
  // Only an ordinary occupant's leave is announced; a watcher leaves unseen.
  if (m_nKind == kOrdinary) PostChatLine(kLeft, m_strUserID, "", room, kEveryone, "");
  // Does nothing after the early removal; otherwise it takes this service out once it has heard
  // its own leave.
  room->RemoveOccupant(this);
  // An owner leaving its own private room, with the name compared without regard to case, empties
  // and deletes that room.
  if (room->m_nType == 1 && SameId(room->m_strName, "*" + m_strUserID)) EmptyOwnRoom(room);
}

void CServiceChat::PutOut(CServiceChat* occupant, CChatRoom* room) {
  // Ending the request deletes it and its service, which leaves the room on
  // its way (telling the others). A request that cannot go at once (its own
  // follow-up is running) is taken out here so that the walk moves on.
  occupant->GetRequest()->EndRequest();
  // The leave may have emptied and deleted the room (the owner's own entry).
  if (std::find(g_rooms.begin(), g_rooms.end(), room) == g_rooms.end()) return;
  const auto& left = room->GetOccupants();
  if (std::find(left.begin(), left.end(), occupant) != left.end()) {
    room->RemoveOccupant(occupant);
    occupant->ForgetRoom();
  }
}

// The owner is already out, so each occupant left is a guest. Each gets a kPutOut line from the
// owner and is put out, front first, until none remain; then the room is deleted.
void CServiceChat::EmptyOwnRoom(CChatRoom* room) {
  while (!room->GetOccupants().empty()) {
    CServiceChat* occupant = room->GetOccupants().front();
    occupant->SendChatRow(qn::chat::LineRow(m_strUserID, occupant->m_strUserID, kPutOut, ""));
    PutOut(occupant, room);
  }
  RemoveChatRoom(room);
}
