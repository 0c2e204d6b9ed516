/*
 * Serves the item requests of a registered "Message" service from one message database, whose
 * connect string InitModule sets. ProcessRequest looks the item up in kHandlers and turns
 * std::exception failures into a service exception. Single messages and responses go out as a
 * one-row, one-column answer, after a folder read-key check and after a reading row is added for
 * the member. Folder trees and header or reader lists are streamed instead: the folder walker or
 * list recordset, m_pSchema and the walk kind are kept in members, and StreamRows calls
 * VisitFolder or SendListRow once per row.
 */
#include "server/services/service_message.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/helpers.h"
#include "common/module_registration.h"
#include "server/core/request_context.h"
#include "server/core/request_packet.h"
#include "server/core/result_set.h"
#include "server/core/row_stream.h"
#include "server/core/service_factory.h"
#include "server/core/user.h"
#include "data_access/connection_pool.h"
#include "server/data/folder_tree.h"
#include "data_access/schema_recordsets.h"

QN_REGISTER_SERVICE(CServiceMessage);

namespace {

// Shared by every instance; Database() reads it, so InitModule must have run first.
std::string g_connect;

const CModuleRegistration g_messageModule(&CServiceMessage::InitModule, nullptr);

// Bodies are not fetched for header lists: the column is selected as an
// empty text, in a form both databases take.
constexpr const char* kMessageHeadersSql =
    "SELECT Title, '' AS Msg, UserID, MsgID, FolderID, Date, LastRead FROM Messages";
constexpr const char* kResponseHeadersSql =
    "SELECT Title, '' AS Response, UserID, ResponseID, OriginalMsgID, Date, FolderID, ParentID "
    "FROM Responses";

// Converts local calendar fields to a time_t. A tm_isdst of -1 lets mktime decide whether summer
// time applies. Example: (1980, 1, 1, 0, 0, 0) fills tm_year 80 and tm_mon 0.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Used as half-open bounds: GetHeaders keeps rows with from <= Date < to.
struct HeaderDateWindow {
  std::time_t from;
  std::time_t to;
};

// The path split at each backslash, empty components kept.
std::vector<std::string> SplitFolderPath(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('\\', start);
    if (slash == std::string::npos) break;
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // The text after the last backslash is always added. So "A\B" gives {"A", "B"}, "A\" gives {"A",
  // ""} and a path with no backslash gives one component.
  components.push_back(path.substr(start));
  return components;
}

// The window of the dated header lists from the from and to texts (automation
// DATE numbers); a date that does not convert takes its default. The to date
// is moved on by a day less one second, so a day given as the to date is
// covered.
HeaderDateWindow HeaderDates(const std::string& fromText, const std::string& toText) {
  HeaderDateWindow window{};
  if (!DateStringToCTime(fromText, window.from)) window.from = LocalTime(1980, 1, 1, 0, 0, 0);
  if (!DateStringToCTime(toText, window.to)) window.to = LocalTime(2035, 12, 30, 23, 59, 59);
  // Example: a to date of midnight on 5 March becomes 23:59:59 that day. The default to date moves
  // likewise, to 23:59:58 on 31 December 2035.
  window.to += 86399;
  return window;
}

}  // namespace

// Formats one id with a printf format that takes a long, such as "MsgID=%ld". Output longer than
// 127 characters is cut off by snprintf.
std::string CServiceMessage::FormatId(const char* format, int32_t id) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<long>(id));
  return text;
}

void CServiceMessage::InitModule() { g_connect = "DSN=Quillnet Server;DBQ=QNRMSG.MDB"; }

// Each call asks the pool again with the shared connect string.
CDatabase* CServiceMessage::Database() { return GetDatabase(g_connect, false); }

// One kHandlers entry: the item name and the function that runs it on the service.
struct CServiceMessage::Handler {
  const char* item;
  int (*run)(CServiceMessage&);
};

// In this order, the first match wins.
const CServiceMessage::Handler CServiceMessage::kHandlers[] = {
    {"GetMessageFolders", [](CServiceMessage& s) { return s.GetMessageFolders(); }},
    {"DeleteMessage", [](CServiceMessage& s) { return s.DeleteMessage(); }},
    {"GetMessage", [](CServiceMessage& s) { return s.GetMessage(); }},
    {"GetMessageHeaders",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkMessageHeaders, kByDateOnly); }},
    {"GetMessageHeadersByAuthor",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkMessageHeaders, kByAuthor); }},
    {"GetMessageHeadersByDate",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkMessageHeaders, kByDate); }},
    {"GetMessageHeadersByTitle",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkMessageHeaders, kByTitle); }},
    {"GetResponseHeaders",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkResponseHeaders, kByDateOnly); }},
    {"GetResponseHeadersByAuthor",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkResponseHeaders, kByAuthor); }},
    {"GetResponseHeadersByDate",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkResponseHeaders, kByDate); }},
    {"GetResponseHeadersByTitle",
     [](CServiceMessage& s) { return s.GetHeaders(kWalkResponseHeaders, kByTitle); }},
    {"GetMessageUserReadList", [](CServiceMessage& s) { return s.GetMessageUserReadList(); }},
    {"GetResponseUserReadList", [](CServiceMessage& s) { return s.GetResponseUserReadList(); }},
    {"GetResponse", [](CServiceMessage& s) { return s.GetResponse(); }},
    {"PostMessage", [](CServiceMessage& s) { return s.PostMessage(); }},
    {"PostResponse", [](CServiceMessage& s) { return s.PostResponse(); }},
    {"UpdateMessage", [](CServiceMessage& s) { return s.UpdateMessage(); }},
};

CServiceMessage::CServiceMessage() = default;

CServiceMessage::~CServiceMessage() = default;

// A case-insensitive linear search over kHandlers; an item matching none of them gets no such
// request.
int CServiceMessage::ProcessRequest() {
  for (const Handler& handler : kHandlers) {
    if (strcasecmp(GetItem().c_str(), handler.item) != 0) continue;
    try {
      // Exceptions not derived from std::exception are not caught here.
      return handler.run(*this);
    } catch (const std::exception&) {
      // Recordsets of the request close with their owners, and a walk's with
      // the service.
      return qn::kResultServiceException;
    }
  }
  return qn::kResultNoSuchRequest;
}

// A key of -1 needs no key. Any other key needs a logged-on user who holds it, so without a user
// only -1 passes.
bool CServiceMessage::MayUseKey(int32_t keyId) const {
  if (keyId == -1) return true;
  const CUser* user = GetUser();
  return user != nullptr && user->HasKeyID(keyId);
}

// The values are pointers in the column order of the current m_pSchema, one per column. The row is
// sent as more data and does not end the request.
void CServiceMessage::SendRow(const std::vector<const void*>& values) {
  CResultRow row(*m_pSchema);
  for (const void* value : values) row.AddValue(value);
  GetRequest()->SendMoreData(row.BuildPacket());
}

// Takes ownership of an opened list. An empty list ends the request at once, with no schema sent.
// Otherwise the schema for the kind is built, four columns for headers or two for reader lists,
// and the recordset is kept in m_pWalk for SendListRow.
int CServiceMessage::StartListWalk(WalkKind kind, std::unique_ptr<CRecordset> walk) {
  if (walk->IsEOF()) {
    walk.reset();
    GetRequest()->EndRequest();
    return 0;
  }
  const bool headers = kind == kWalkMessageHeaders || kind == kWalkResponseHeaders;
  m_pSchema = std::make_unique<CColumnTypes>(headers ? 4 : 2, -1);
  if (headers) {
    m_pSchema->AddColumn(kColumnString, "Title");
    m_pSchema->AddColumn(kColumnDate, "Date");
    m_pSchema->AddColumn(kColumnString, "UserID");
    m_pSchema->AddColumn(kColumnLong, "MsgID");
  } else {
    m_pSchema->AddColumn(kColumnDate, "Date");
    m_pSchema->AddColumn(kColumnString, "UserID");
  }
  // SendListRow casts m_pWalk by this kind, so each caller must pair the kind with the recordset
  // type it creates.
  m_nWalkKind = kind;
  m_pWalk = std::move(walk);
  // A failed read ends the list with 0x1306: a list cut short must not look
  // complete.
  return StreamRows(*m_pSchema, RowsOf(m_pWalk, [this] { SendListRow(); }));
}

// ---- folder tree

int CServiceMessage::GetMessageFolders() {
  // Drops any path left from an earlier request before the new one is split in.
  m_path.clear();
  std::string path;
  GetNextParam(path);
  // With no path, every readable folder is listed; with a path, folders are first matched one
  // level per component.
  m_bWholeTree = path.empty();
  if (!m_bWholeTree) {
    for (std::string& component : SplitFolderPath(path)) m_path.push_back(std::move(component));
  }
  static const CFolderColumns kFolders{"Folders", "FolderID", "ParentID",
                                       "Folder",  "ReadKey",  "WriteKey"};
  m_pFolders = std::make_unique<CFolderLevels>(Database(), kFolders);
  m_pFolders->Start();

  // VisitFolder passes its values in this column order.
  m_pSchema = std::make_unique<CColumnTypes>(4, -1);
  m_pSchema->AddColumn(kColumnLong, "ParentID");
  m_pSchema->AddColumn(kColumnString, "Folder");
  m_pSchema->AddColumn(kColumnLong, "FolderID");
  m_pSchema->AddColumn(kColumnBool, "WriteKey");
  return StreamRows(*m_pSchema, RowsOf(m_pFolders, [this] { VisitFolder(); }));
}

// Runs once per folder row. Example with path "A\B": at the top level A matches, leaving {"B"}, so
// its id is queued and the level is closed. Among A's children, B matches and the path empties.
// Whole-tree mode then starts, and B and each readable folder queued below it are sent.
void CServiceMessage::VisitFolder() {
  const CFolderRow& folder = m_pFolders->Row();
  bool levelDone = false;
  // A folder the member may not read hides everything below it.
  if (MayUseKey(folder.readKey)) {
    // Names match without regard to case. m_path is never empty here, since emptying it sets
    // m_bWholeTree.
    if (!m_bWholeTree && strcasecmp(folder.name.c_str(), m_path.front().c_str()) == 0) {
      m_path.pop_front();
      if (m_path.empty()) m_bWholeTree = true;
      else m_pFolders->Queue(folder.id);
      levelDone = true;
    }
    if (m_bWholeTree) {
      // Sent as TRUE or FALSE in the bool column.
      const int32_t writable = MayUseKey(folder.writeKey) ? TRUE : FALSE;
      SendRow({&folder.parent, &folder.name, &folder.id, &writable});
      m_pFolders->Queue(folder.id);
    }
  }
  // After a match, the rest of the level is skipped, so the siblings of a matched folder are not
  // sent.
  if (levelDone)
    m_pFolders->Close();
  else
    m_pFolders->MoveNext();
}

// ---- single messages and responses

int CServiceMessage::SendBody(const std::string& body) {
  // A one-column schema, the body row and the end of the request go out in that order.
  m_pSchema = std::make_unique<CColumnTypes>(1, 1);
  m_pSchema->AddColumn(kColumnString, "Msg");
  GetRequest()->SendData(m_pSchema->BuildPacket());
  SendRow({&body});
  GetRequest()->EndRequest();
  return 0;
}

// The matching row stays on the caller's recordset, so the caller can read its keys. Returns
// whether a row was found.
bool CServiceMessage::FindFolder(int32_t folderId, CFolders_2& folder, const char* format) {
  folder.m_strFilter = FormatId(format, folderId);
  folder.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  return !folder.IsEOF();
}

bool CServiceMessage::MayReadFolder(int32_t folderId) {
  // A row whose folder is gone is in no folder the member may read.
  CFolders_2 folder(Database());
  return FindFolder(folderId, folder) && MayUseKey(folder.m_ReadKey);
}

// Shared by GetMessage and GetResponse through member pointers: body is the text field, rowId the
// row's id and readingId the id field of the reading table. One id parameter is required. A
// missing row gives bad parameters, and an unreadable folder gives no folder access.
template <class Row, class Reading>
int CServiceMessage::ReadOne(const char* idFilter, const char* noReading,
                             std::string Row::*body, int32_t Row::*rowId,
                             int32_t Reading::*readingId) {
  if (GetParamCount() != 1) return qn::kResultBadParameters;
  int32_t id = 0;
  GetNextParamLong(id);
  Row row(Database());
  row.m_strFilter = FormatId(idFilter, id);
  row.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  if (row.IsEOF()) return qn::kResultBadParameters;
  if (!MayReadFolder(row.m_FolderID)) return qn::kResultNoFolderAccess;
  // The body and id are copied so they outlast the row's Close.
  const std::string text = row.*body;
  id = row.*rowId;
  row.Close();
  Reading reading(Database());
  reading.m_strFilter = noReading;
  reading.Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
  // Each successful read appends one reading row for this member before the body is sent.
  reading.AddNew();
  reading.*readingId = id;
  reading.m_UserID = GetUser()->GetUserID();
  reading.SetFieldDirty(&(reading.*readingId));
  reading.SetFieldDirty(&reading.m_UserID);
  reading.Update();
  reading.Close();
  return SendBody(text);
}

int CServiceMessage::GetMessage() {
  return ReadOne<CMessages_2, CMsgRead_2>("MsgID=%ld", "MsgID = 0", &CMessages_2::m_Msg,
                                          &CMessages_2::m_MsgID, &CMsgRead_2::m_MsgID);
}

int CServiceMessage::GetResponse() {
  return ReadOne<CResponses_2, CResponseRead_2>("ResponseID=%ld", "ResponseID = 0",
                                                &CResponses_2::m_Response,
                                                &CResponses_2::m_ResponseID,
                                                &CResponseRead_2::m_ResponseID);
}

// ---- header and read lists

int CServiceMessage::GetHeaders(WalkKind kind, HeaderOrder order) {
  // Takes up to three parameters: an id, then the from and to dates. The id is a folder for
  // message headers and a message for response headers.
  if (GetParamCount() > 3) return qn::kResultBadParameters;
  int32_t id = 0;
  std::string fromText, toText;
  GetNextParamLong(id);
  GetNextParam(fromText);
  GetNextParam(toText);
  const HeaderDateWindow window = HeaderDates(fromText, toText);

  int32_t folderId = id;
  // Response headers are checked against the folder of the message they answer; a missing message
  // gives no folder access.
  if (kind == kWalkResponseHeaders) {
    CMessages_2 message(Database());
    message.m_strFilter = FormatId("MsgID=%ld", id);
    message.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    if (message.IsEOF()) return qn::kResultNoFolderAccess;
    folderId = message.m_FolderID;
  }
  if (!MayReadFolder(folderId)) return qn::kResultNoFolderAccess;

  const bool messages = kind == kWalkMessageHeaders;
  std::string filter = FormatId(messages ? "FolderID=%ld" : "OriginalMsgID=%ld", id);
  // Only kByDateOnly lists every row of the folder or message without date bounds.
  if (order != kByDateOnly) {
    filter = "(" + filter + ") AND (Date>=" + FormatODBCTimestamp(window.from) +
             ") AND (Date<" + FormatODBCTimestamp(window.to) + ")";
  }
  // Indexed by the order value, so its entries must follow the order of HeaderOrder.
  static const char* const kSorts[] = {"Date DESC", "UserID, Date DESC", "Date DESC",
                                       "Title, Date DESC"};
  std::unique_ptr<CRecordset> list;
  if (messages) list = std::make_unique<CMessages_2>(Database());
  else list = std::make_unique<CResponses_2>(Database());
  list->m_strFilter = filter;
  list->m_strSort = kSorts[order];
  // The recordset adds m_strFilter and m_strSort to this SELECT as its WHERE and ORDER BY.
  list->Open(CRecordset::forwardOnly, messages ? kMessageHeadersSql : kResponseHeadersSql,
             CRecordset::readOnly);
  return StartListWalk(kind, std::move(list));
}

// Lists who read a message, newest first, after checking that the message exists and that its
// folder is readable.
int CServiceMessage::GetMessageUserReadList() {
  if (GetParamCount() != 1) return qn::kResultBadParameters;
  int32_t msgId = 0;
  GetNextParamLong(msgId);
  {
    CMessages_2 message(Database());
    message.m_strFilter = FormatId("MsgID=%ld", msgId);
    message.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    if (message.IsEOF()) return qn::kResultNoFolderAccess;
    if (!MayReadFolder(message.m_FolderID)) return qn::kResultNoFolderAccess;
  }
  auto list = std::make_unique<CMsgRead_2>(Database());
  list->m_strFilter = FormatId("MsgID=%ld", msgId);
  list->m_strSort = "Date DESC";
  list->Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  return StartListWalk(kWalkMessageReaders, std::move(list));
}

// Access comes from the folder of the original message, so the check goes through that message.
int CServiceMessage::GetResponseUserReadList() {
  if (GetParamCount() != 1) return qn::kResultBadParameters;
  int32_t responseId = 0;
  GetNextParamLong(responseId);
  {
    CResponses_2 response(Database());
    response.m_strFilter = FormatId("ResponseID=%ld", responseId);
    response.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    if (response.IsEOF()) return qn::kResultNoFolderAccess;
    CMessages_2 message(Database());
    message.m_strFilter = FormatId("MsgID=%ld", response.m_OriginalMsgID);
    message.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    if (message.IsEOF()) return qn::kResultNoFolderAccess;
    if (!MayReadFolder(message.m_FolderID)) return qn::kResultNoFolderAccess;
  }
  auto list = std::make_unique<CResponseRead_2>(Database());
  list->m_strFilter = FormatId("ResponseID=%ld", responseId);
  list->m_strSort = "Date DESC";
  list->Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  return StartListWalk(kWalkResponseReaders, std::move(list));
}

// Sends the current row of m_pWalk in the kind's schema columns, then moves to the next row. Each
// date is narrowed to 32 bits for the date column.
void CServiceMessage::SendListRow() {
  CRecordset* list = m_pWalk.get();
  switch (m_nWalkKind) {
    case kWalkMessageHeaders: {
      auto* rows = static_cast<CMessages_2*>(list);
      const int32_t date = static_cast<int32_t>(rows->m_Date);
      SendRow({&rows->m_Title, &date, &rows->m_UserID, &rows->m_MsgID});
      break;
    }
    case kWalkResponseHeaders: {
      auto* rows = static_cast<CResponses_2*>(list);
      const int32_t date = static_cast<int32_t>(rows->m_Date);
      SendRow({&rows->m_Title, &date, &rows->m_UserID, &rows->m_ResponseID});
      break;
    }
    case kWalkMessageReaders: {
      auto* rows = static_cast<CMsgRead_2*>(list);
      const int32_t date = static_cast<int32_t>(rows->m_Date);
      SendRow({&date, &rows->m_UserID});
      break;
    }
    case kWalkResponseReaders: {
      auto* rows = static_cast<CResponseRead_2*>(list);
      const int32_t date = static_cast<int32_t>(rows->m_Date);
      SendRow({&date, &rows->m_UserID});
      break;
    }
  }
  list->MoveNext();
}
