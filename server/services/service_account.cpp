/*
 * Serves a member's account requests. A table maps each item name to its handler and the parameter
 * counts it accepts, and ProcessRequest checks the count and turns a thrown std::exception into a
 * service-exception result. Most handlers fill m_pSchema with columns and send one row through
 * SendSingleRow. Searches, key lists and the online list instead stream rows through StreamRows,
 * and the state those rows come from stays in members while they go out: the recordset, the key
 * iterator and the online snapshot. Setters write to the member's CUser and end the request. The
 * password always travels as a fixed mask, and a client that sends the mask back leaves the
 * password as it was.
 */
#include "server/services/service_account.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <exception>

#include "common/crc32.h"
#include "common/helpers.h"
#include "server/core/request_context.h"
#include "server/core/request_packet.h"
#include "server/core/result_set.h"
#include "server/core/row_stream.h"
#include "server/core/service_factory.h"
#include "server/core/user.h"
#include "data_access/connection_pool.h"
#include "data_access/schema_recordsets.h"

QN_REGISTER_SERVICE(CServiceAccount);

namespace {

// Set through SetSmtpGatewayProbe; while it is null, no address containing '@' can be stored as a
// home e-mail address.
bool (*g_pSmtpGatewayProbe)() = nullptr;

// What the client sees in place of a password, and sends back to keep it.
const std::string kPasswordMask = "*****";

// Works byte by byte through std::toupper; the unsigned cast keeps bytes above 127 from reaching
// it as negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The same byte-wise conversion toward lower case; SetInternetAlias runs it before the alias test,
// so capitals are accepted and stored lowered.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Accepts at most 25 characters, each a digit, a lowercase ASCII letter, '.' or '_': "jo.smith_2"
// passes and "jo smith" fails on the blank. The empty alias passes, and SetInternetAlias takes it
// as clearing the alias.
bool AliasIsWellFormed(const std::string& alias) {
  if (alias.size() > 25) return false;
  for (char c : alias)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'z') && c != '.' &&
        c != '_')
      return false;
  return true;
}

CDatabase* AccountDb() { return GetDatabase(AccountConnect(), false); }

}  // namespace

// What each item needs before its handler runs: its parameter count as
// GetParamCount gives it (1 for none), from minParams to maxParams.
struct CServiceAccount::Handler {
  const char* item;
  int (CServiceAccount::*run)();
  int minParams;
  int maxParams;
};

namespace {
// A maximum that no real parameter count reaches, so an entry using it is bounded only from below.
constexpr int kAnyCount = 1 << 30;
}  // namespace

// ProcessRequest walks this table in order and matches names without regard to case, so the first
// entry whose name fits wins; the counts are checked before the handler runs.
const CServiceAccount::Handler CServiceAccount::kHandlers[] = {
    {"FindByFirstName", &CServiceAccount::FindByFirstName, 2, kAnyCount},
    {"FindByLastName", &CServiceAccount::FindByLastName, 2, kAnyCount},
    {"FindByUserID", &CServiceAccount::FindByUserID, 2, 2},
    {"GetAccountInfo", &CServiceAccount::GetAccountInfo, 1, 1},
    {"GetBillingInfo", &CServiceAccount::GetBillingInfo, 1, 1},
    {"GetKeys", &CServiceAccount::GetKeys, 1, 1},
    {"GetKeysForApp", &CServiceAccount::GetKeysForApp, 1, 1},
    {"GetProfileInfo", &CServiceAccount::GetProfileInfo, 1, 1},
    {"GetUserDescription", &CServiceAccount::GetUserDescription, 1, 1},
    {"GetUserID", &CServiceAccount::GetUserID, 1, 1},
    {"GetCredits", &CServiceAccount::GetCredits, 1, 1},
    {"GetUsersOnline", &CServiceAccount::GetUsersOnline, 1, 1},
    {"SetBillingInfo", &CServiceAccount::SetBillingInfo, 9, 9},
    {"SetPassword", &CServiceAccount::SetPassword, 1, 1},
    {"SetProfileInfo", &CServiceAccount::SetProfileInfo, 12, 12},
    {"SetUserDescription", &CServiceAccount::SetUserDescription, 4, 4},
    // The photo's count is not tested.
    {"SetUserPhoto", &CServiceAccount::SetUserPhoto, 1, kAnyCount},
    {"GetUserPhoto", &CServiceAccount::GetUserPhoto, 1, 1},
    {"GetHomeEmailAddress", &CServiceAccount::GetHomeEmailAddress, 1, 1},
    {"SetHomeEmailAddress", &CServiceAccount::SetHomeEmailAddress, 1, 1},
    {"GetInternetAlias", &CServiceAccount::GetInternetAlias, 1, 1},
    {"SetInternetAlias", &CServiceAccount::SetInternetAlias, 1, 1},
};

// Replaces the probe that SetHomeEmailAddress asks before accepting an address with '@'; passing
// null removes it.
void SetSmtpGatewayProbe(bool (*probe)()) { g_pSmtpGatewayProbe = probe; }

// The file name is the checksum ComputeStringCrc32 gives for a fixed prefix plus the user id,
// printed as eight uppercase hex digits into a 16-byte buffer that holds them and the terminator.
// The id's exact spelling, case included, goes into the checksum, so two spellings of one id give
// two file names. SetUserPhoto passes the member's own id; GetUserPhoto passes the id the client
// sent.
std::string UserPhotoPath(const std::string& userId) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X",
                static_cast<unsigned>(ComputeStringCrc32("Personal Photo of " + userId)));
  return GetProgramDirectory() + "USRPHOTS/" + name + ".CMP";
}

CServiceAccount::CServiceAccount() = default;

CServiceAccount::~CServiceAccount() = default;

// Marks the parameters that carry a password: the only one of SetPassword and the twelfth of
// SetProfileInfo, with the item matched without regard to case. No parameter of any other item is
// marked.
bool CServiceAccount::IsSecretParam(int index) const {
  if (strcasecmp(GetItem().c_str(), "SetPassword") == 0) return index == 0;
  if (strcasecmp(GetItem().c_str(), "SetProfileInfo") == 0) return index == 11;
  return false;
}

// A count outside the entry's range refuses the request before its handler runs. Only exceptions
// derived from std::exception become a result here.
int CServiceAccount::ProcessRequest() {
  for (const Handler& handler : kHandlers) {
    if (strcasecmp(GetItem().c_str(), handler.item) != 0) continue;
    const int count = GetParamCount();
    if (count < handler.minParams || count > handler.maxParams) return qn::kResultBadParameters;
    try {
      return (this->*handler.run)();
    } catch (const std::exception&) {
      // A search's recordset goes with the service.
      return qn::kResultServiceException;
    }
  }
  return qn::kResultNoSuchRequest;
}

// Refuses unless the count is exactly `count`. `out` is sized first, so each GetParam writes into
// a string that already exists.
bool CServiceAccount::TakeParams(int count, std::vector<std::string>& out) {
  if (GetParamCount() != count) return false;
  out.assign(static_cast<size_t>(count), std::string());
  for (int i = 0; i < count; ++i) GetParam(i, out[static_cast<size_t>(i)]);
  return true;
}

// The pointers are added in turn as the row's values, so they must follow the schema's column
// order.
void CServiceAccount::SendRow(const std::vector<const void*>& values) {
  CResultRow row(*m_pSchema);
  for (const void* value : values) row.AddValue(value);
  GetRequest()->SendMoreData(row.BuildPacket());
}

// Sends the schema packet, then the row, then ends the request; each handler that returns through
// here reports success.
int CServiceAccount::SendSingleRow(const std::vector<const void*>& values) {
  GetRequest()->SendData(m_pSchema->BuildPacket());
  SendRow(values);
  GetRequest()->EndRequest();
  return 0;
}

// The schema and recordset live in members because the row source below captures this and reads
// m_pSearch while StreamRows sends. The row count is -1, as in the other streamed replies whose
// count is not known ahead. Filter and sort text go into the recordset unchanged, which is why the
// callers build them from SQLQuote'd values.
int CServiceAccount::Search(const std::string& filter, const std::string& sort) {
  m_pSchema = std::make_unique<CColumnTypes>(3, -1);
  m_pSchema->AddColumn(kColumnString, "UserID");
  m_pSchema->AddColumn(kColumnString, "FirstName");
  m_pSchema->AddColumn(kColumnString, "LastName");
  m_pSearch = std::make_unique<CAccounts_2>(AccountDb());
  m_pSearch->m_strFilter = filter;
  m_pSearch->m_strSort = sort;
  m_pSearch->Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  return StreamRows(*m_pSchema, RowsOf(m_pSearch, [this] {
                      // Copied before MoveNext moves the bound fields on to the next record, so
                      // the row sent is the one just read.
                      const std::string id = m_pSearch->m_UserID;
                      const std::string first = m_pSearch->m_FirstName;
                      const std::string last = m_pSearch->m_LastName;
                      // A failing move sends no row of it.
                      m_pSearch->MoveNext();
                      SendRow({&id, &first, &last});
                    }));
}

namespace {
// Builds an inclusive range test on one column, with each bound passed through SQLQuote:
// Range("UserID", a, b) gives (UserID>= quoted a) AND (UserID<= quoted b).
std::string Range(const char* column, const std::string& from, const std::string& to) {
  return std::string("(") + column + ">=" + SQLQuote(from) + ") AND (" + column +
         "<=" + SQLQuote(to) + ")";
}
}  // namespace

// With an absent or empty third parameter, returns rows whose first names run from `from` to `to`.
// With a third parameter, returns rows whose FirstName equals it exactly and whose LastName lies
// in that range. Either way the rows are sorted by FirstName.
int CServiceAccount::FindByFirstName() {
  // From and to, and an optional third; clients may send more, unread.
  const int count = GetParamCount();
  if (count < 2) return qn::kResultBadParameters;
  std::string from, to, last;
  GetParam(0, from);
  GetParam(1, to);
  if (count >= 3) GetParam(2, last);
  if (last.empty()) return Search(Range("FirstName", from, to), "FirstName");
  return Search("(FirstName=" + SQLQuote(last) + ") AND " + Range("LastName", from, to),
                "FirstName");
}

// Mirrors FindByFirstName: a non-empty third parameter fixes LastName exactly, and the range then
// runs over FirstName; rows are sorted by LastName.
int CServiceAccount::FindByLastName() {
  const int count = GetParamCount();
  if (count < 2) return qn::kResultBadParameters;
  std::string from, to, first;
  GetParam(0, from);
  GetParam(1, to);
  if (count >= 3) GetParam(2, first);
  if (first.empty()) return Search(Range("LastName", from, to), "LastName");
  return Search("(LastName=" + SQLQuote(first) + ") AND " + Range("FirstName", from, to),
                "LastName");
}

// Takes exactly two parameters, the inclusive bounds on UserID.
int CServiceAccount::FindByUserID() {
  std::vector<std::string> p;
  if (!TakeParams(2, p)) return qn::kResultBadParameters;
  return Search(Range("UserID", p[0], p[1]), "UserID");
}

// One row of the member's own figures. The signup date is narrowed to 32 bits, and the dormant
// flag goes out as a 32-bit 0 or 1 for the Bool column.
int CServiceAccount::GetAccountInfo() {
  m_pSchema = std::make_unique<CColumnTypes>(5, 1);
  m_pSchema->AddColumn(kColumnLong, "Credits");
  m_pSchema->AddColumn(kColumnDate, "SignupDate");
  m_pSchema->AddColumn(kColumnBool, "Dormant");
  m_pSchema->AddColumn(kColumnShort, "RatePerHour");
  m_pSchema->AddColumn(kColumnShort, "MaxTimeOnline");
  CUser* user = GetUser();
  const int32_t credits = user->GetCredits();
  const int32_t signup = static_cast<int32_t>(user->GetSignupDate());
  const int32_t dormant = user->GetDormant() ? 1 : 0;
  const int16_t rate = user->GetRatePerHour();
  const int16_t limit = user->GetMaxTimeOnline();
  return SendSingleRow({&credits, &signup, &dormant, &rate, &limit});
}

int CServiceAccount::GetBillingInfo() {
  static const char* const kColumns[] = {
      "Billing First Name", "Billing Last Name", "Billing Company",
      "Billing Address1",   "Billing Address2",  "Billing City",
      "Billing State_Province", "Billing Zip", "Billing Country"};
  m_pSchema = std::make_unique<CColumnTypes>(9, 1);
  for (const char* column : kColumns) m_pSchema->AddColumn(kColumnString, column);
  CUser* user = GetUser();
  // Listed in kColumns' order, which SendRow follows column by column.
  const std::string v[] = {user->GetBillingFirstName(), user->GetBillingLastName(),
                           user->GetBillingCompany(),   user->GetBillingAddress1(),
                           user->GetBillingAddress2(),  user->GetBillingCity(),
                           user->GetBillingStateProvince(), user->GetBillingZip(),
                           user->GetBillingCountry()};
  return SendSingleRow({&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]});
}

int CServiceAccount::GetKeys() {
  const std::list<CUserKey>& keys = GetUser()->GetKeys();
  // Here the row count is known ahead: StreamKeys with no filter sends one row per key.
  m_pSchema = std::make_unique<CColumnTypes>(4, static_cast<int32_t>(keys.size()));
  m_pSchema->AddColumn(kColumnLong, "KeyID");
  m_pSchema->AddColumn(kColumnString, "KeyName");
  m_pSchema->AddColumn(kColumnString, "AppName");
  m_pSchema->AddColumn(kColumnLong, "KeyCost");
  return StreamKeys(nullptr);
}

int CServiceAccount::GetKeysForApp() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  // Kept in a member, not in the local vector, because StreamKeys's row source holds a pointer to
  // it while rows are sent. Keys match only when their stored app name equals this upper-cased
  // text exactly.
  m_strAppFilter = Upper(p[0]);
  // The count is -1 because how many keys match is only known as they stream.
  m_pSchema = std::make_unique<CColumnTypes>(3, -1);
  m_pSchema->AddColumn(kColumnLong, "KeyID");
  m_pSchema->AddColumn(kColumnString, "KeyName");
  m_pSchema->AddColumn(kColumnLong, "KeyCost");
  return StreamKeys(&m_strAppFilter);
}

// Walks the member's key list through m_nextKey, one key per sendRow call. With a filter, a key of
// another app moves the iterator on but sends nothing, so a call can send no row. The iterator and
// the captured list pointer stay in use for as long as rows stream.
int CServiceAccount::StreamKeys(const std::string* appFilter) {
  const std::list<CUserKey>* keys = &GetUser()->GetKeys();
  m_nextKey = keys->begin();
  CRowSource rows;
  rows.atEnd = [this, keys] { return m_nextKey == keys->end(); };
  rows.sendRow = [this, appFilter] {
    const CUserKey& key = *m_nextKey++;
    if (appFilter == nullptr)
      SendRow({&key.m_nKeyID, &key.m_strKeyName, &key.m_strAppName, &key.m_nCost});
    else if (key.m_strAppName == *appFilter)
      SendRow({&key.m_nKeyID, &key.m_strKeyName, &key.m_nCost});
  };
  return StreamRows(*m_pSchema, std::move(rows));
}

// The password column always carries kPasswordMask and never the password.
int CServiceAccount::GetProfileInfo() {
  static const char* const kColumns[] = {"FirstName", "LastName",       "Company", "Address1",
                                         "Address2",  "City",           "State_Province",
                                         "Zip",       "Country",        "ShortProfile",
                                         "LongProfile", "Password"};
  m_pSchema = std::make_unique<CColumnTypes>(12, 1);
  for (const char* column : kColumns) m_pSchema->AddColumn(kColumnString, column);
  CUser* user = GetUser();
  const std::string v[] = {user->GetFirstName(), user->GetLastName(),  user->GetCompany(),
                           user->GetAddress1(),  user->GetAddress2(),  user->GetCity(),
                           user->GetState(),     user->GetZIP(),       user->GetCountry(),
                           user->GetShortProfile(), user->GetLongProfile(), kPasswordMask};
  return SendSingleRow(
      {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]});
}

// Uses the online member when one is found and reads the account row only otherwise. Either way
// the same four values go out under the description column names.
int CServiceAccount::GetUserDescription() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  std::string v[4];
  if (CUser* other = FindUserByID(p[0])) {
    v[0] = other->GetFirstName();
    v[1] = other->GetLastName();
    v[2] = other->GetShortProfile();
    v[3] = other->GetLongProfile();
  } else {
    CAccounts_2 account(AccountDb());
    account.m_strFilter = "UserID=" + SQLQuote(p[0]);
    account.Open(CRecordset::snapshot, nullptr, CRecordset::readOnly);
    // Refusing here leaves no half-sent reply, since nothing has gone out yet.
    if (account.IsEOF()) return qn::kResultBadParameters;
    v[0] = account.m_FirstName;
    v[1] = account.m_LastName;
    v[2] = account.m_ShortProfile;
    v[3] = account.m_LongProfile;
  }
  m_pSchema = std::make_unique<CColumnTypes>(4, 1);
  m_pSchema->AddColumn(kColumnString, "FirstName");
  m_pSchema->AddColumn(kColumnString, "LastName");
  m_pSchema->AddColumn(kColumnString, "ShortDescription");
  m_pSchema->AddColumn(kColumnString, "LongDescription");
  return SendSingleRow({&v[0], &v[1], &v[2], &v[3]});
}

int CServiceAccount::GetUserID() {
  m_pSchema = std::make_unique<CColumnTypes>(1, 1);
  m_pSchema->AddColumn(kColumnString, "UserID");
  const std::string id = GetUser()->GetUserID();
  return SendSingleRow({&id});
}

int CServiceAccount::GetCredits() {
  m_pSchema = std::make_unique<CColumnTypes>(1, 1);
  m_pSchema->AddColumn(kColumnLong, "Credits");
  const int32_t credits = GetUser()->GetCredits();
  return SendSingleRow({&credits});
}

int CServiceAccount::GetUsersOnline() {
  // Rebuilt as a snapshot of five strings per member, in column order, so the streamed rows do not
  // depend on the user list staying the same.
  m_online.clear();
  // After a timer pass every member's row is read again: together.
  CUser::LoadAccounts(GetUserList());
  for (CUser* user : GetUserList()) {
    m_online.push_back(user->GetUserID());
    m_online.push_back(user->GetFirstName());
    m_online.push_back(user->GetLastName());
    m_online.push_back(user->GetShortProfile());
    m_online.push_back(user->GetLongProfile());
  }
  m_nOnlineNext = 0;
  // Two members give 10 strings and so 2 rows.
  m_pSchema = std::make_unique<CColumnTypes>(5, static_cast<int32_t>(m_online.size() / 5));
  m_pSchema->AddColumn(kColumnString, "UserID");
  m_pSchema->AddColumn(kColumnString, "FirstName");
  m_pSchema->AddColumn(kColumnString, "LastName");
  m_pSchema->AddColumn(kColumnString, "ShortDescription");
  m_pSchema->AddColumn(kColumnString, "LongDescription");
  CRowSource rows;
  // Ends once fewer than five strings remain. With 10 strings, rows start at 0 and 5; at 10 the
  // test 15 > 10 ends the stream.
  rows.atEnd = [this] { return m_nOnlineNext + 5 > m_online.size(); };
  rows.sendRow = [this] {
    const std::string* v = &m_online[m_nOnlineNext];
    m_nOnlineNext += 5;
    SendRow({&v[0], &v[1], &v[2], &v[3], &v[4]});
  };
  return StreamRows(*m_pSchema, std::move(rows));
}

// Writes the nine billing fields in GetBillingInfo's column order, with no checks on the values.
int CServiceAccount::SetBillingInfo() {
  std::vector<std::string> p;
  if (!TakeParams(9, p)) return qn::kResultBadParameters;
  CUser* user = GetUser();
  user->SetBillingFirstName(p[0]);
  user->SetBillingLastName(p[1]);
  user->SetBillingCompany(p[2]);
  user->SetBillingAddress1(p[3]);
  user->SetBillingAddress2(p[4]);
  user->SetBillingCity(p[5]);
  user->SetBillingStateProvince(p[6]);
  user->SetBillingZip(p[7]);
  user->SetBillingCountry(p[8]);
  GetRequest()->EndRequest();
  return 0;
}

int CServiceAccount::SetPassword() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  // The mask keeps the current password, so a password equal to the mask itself cannot be set.
  if (p[0] != kPasswordMask) GetUser()->SetPassword(p[0]);
  GetRequest()->EndRequest();
  return 0;
}

// Takes the twelve values in GetProfileInfo's column order. The last is the password, which
// changes only when it differs from the mask.
int CServiceAccount::SetProfileInfo() {
  std::vector<std::string> p;
  if (!TakeParams(12, p)) return qn::kResultBadParameters;
  CUser* user = GetUser();
  user->SetFirstName(p[0]);
  user->SetLastName(p[1]);
  user->SetCompany(p[2]);
  user->SetAddress1(p[3]);
  user->SetAddress2(p[4]);
  user->SetCity(p[5]);
  user->SetState(p[6]);
  user->SetZIP(p[7]);
  user->SetCountry(p[8]);
  user->SetShortProfile(p[9]);
  user->SetLongProfile(p[10]);
  if (p[11] != kPasswordMask) user->SetPassword(p[11]);
  GetRequest()->EndRequest();
  return 0;
}

// Sets, on the member's own account, the four fields that GetUserDescription reads.
int CServiceAccount::SetUserDescription() {
  std::vector<std::string> p;
  if (!TakeParams(4, p)) return qn::kResultBadParameters;
  CUser* user = GetUser();
  user->SetFirstName(p[0]);
  user->SetLastName(p[1]);
  user->SetShortProfile(p[2]);
  user->SetLongProfile(p[3]);
  GetRequest()->EndRequest();
  return 0;
}

int CServiceAccount::SetUserPhoto() {
  // mkdir runs on every call and its result is not looked at, so a directory already there is no
  // error. A failed receive refuses the request.
  const std::string directory = GetProgramDirectory() + "USRPHOTS";
  ::mkdir(directory.c_str(), 0755);
  // The old photo stays until the new one is complete.
  if (!ReceiveFile(UserPhotoPath(GetUser()->GetUserID()))) return qn::kResultMissing;
  return 0;
}

// Any member's photo can be asked for by id; when SendFile fails, the request is refused as bad
// parameters.
int CServiceAccount::GetUserPhoto() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  if (!SendFile(UserPhotoPath(p[0]), false)) return qn::kResultBadParameters;
  return 0;
}

int CServiceAccount::GetHomeEmailAddress() {
  const std::string address = GetUser()->GetHomeEmailAddress();
  m_pSchema = std::make_unique<CColumnTypes>(1, 1);
  m_pSchema->AddColumn(kColumnString, "HomeEmailAddress");
  return SendSingleRow({&address});
}

int CServiceAccount::SetHomeEmailAddress() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  // An address containing '@' counts as an internet address and needs the probe to be set and to
  // answer true. Any other address is stored without asking.
  const bool internet = p[0].find('@') != std::string::npos;
  if (internet && (g_pSmtpGatewayProbe == nullptr || !g_pSmtpGatewayProbe()))
    return qn::kResultNoMailGateway;
  GetUser()->SetHomeEmailAddress(p[0]);
  GetRequest()->EndRequest();
  return 0;
}

int CServiceAccount::GetInternetAlias() {
  const std::string alias = GetUser()->GetInternetAlias();
  // An empty alias gets the schema with a row count of 0 and no row, not a row holding empty text.
  m_pSchema = std::make_unique<CColumnTypes>(1, alias.empty() ? 0 : 1);
  m_pSchema->AddColumn(kColumnString, "Alias");
  GetRequest()->SendData(m_pSchema->BuildPacket());
  if (!alias.empty()) SendRow({&alias});
  GetRequest()->EndRequest();
  return 0;
}

int CServiceAccount::SetInternetAlias() {
  std::vector<std::string> p;
  if (!TakeParams(1, p)) return qn::kResultBadParameters;
  const std::string alias = Lower(p[0]);
  // The empty alias passes this test and skips both uniqueness checks below, so it clears the
  // member's alias.
  if (!AliasIsWellFormed(alias)) return qn::kResultBadParameters;
  CUser* user = GetUser();
  if (!alias.empty()) {
    // Another member's alias may still be on its way to the row (set online
    // since the timer's last pass, or kept from a logoff that could not
    // write it): it counts as stored, or two members would end up with one.
    if (!FindUnwrittenChange(AccountField::InternetAlias, alias, user->GetUserID()).empty())
      return qn::kResultAliasTaken;
    CAccounts_2 account(AccountDb());
    account.m_strFilter = "InternetAlias=" + SQLQuote(alias);
    account.Open(CRecordset::snapshot, nullptr, CRecordset::readOnly);
    // Every row counts: rows written before the alias was unique may share it.
    bool own = false;
    for (; !account.IsEOF(); account.MoveNext()) {
      // Ids are compared without regard to case, so the member's own row counts as its own in any
      // spelling.
      if (strcasecmp(account.m_UserID.c_str(), user->GetUserID().c_str()) != 0)
        return qn::kResultAliasTaken;
      own = true;
    }
    // The row holds it already; a change to another alias that has not
    // reached the row yet must not overwrite it at the next pass.
    if (own && user->GetInternetAlias() == alias) {
      GetRequest()->EndRequest();
      return 0;
    }
  }
  // Reached when no row holds the alias, or when the member's own row holds it but the in-memory
  // alias differs. For example, a member whose row says "jo" switches to "kim" online and then
  // back to "jo": "jo" is set here, so the pending "kim" never reaches the row.
  user->SetInternetAlias(alias);
  GetRequest()->EndRequest();
  return 0;
}
