// The write and media requests of the "Database" service: rows added,
// changed and deleted by their primary key, and the media files of rows.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/crc32.h"
#include "common/drive_paths.h"
#include "common/helpers.h"
#include "platform/temp_files.h"
#include "server/core/request_context.h"
#include "server/core/upload_journal.h"
#include "data_access/connection_pool.h"
#include "server/services/database_texts.h"
#include "server/services/database_values.h"
#include "server/services/service_database.h"

namespace {

using qn::dbservice::IsCharType;

// A column can carry media when its type is a character type (per IsCharType), long text, or
// fixed, variable or long binary; CheckMediaField refuses a media field of any other type.
bool IsMediaType(int type) {
  return IsCharType(type) || type == SQL_LONGVARCHAR || type == SQL_BINARY || type == SQL_VARBINARY ||
         type == SQL_LONGVARBINARY;
}

// Long text and long binary are the two types whose column holds the media bytes themselves; a
// character media column holds a file name instead.
bool IsLongType(int type) { return type == SQL_LONGVARCHAR || type == SQL_LONGVARBINARY; }

// A new empty file "QNS" + six random characters in the directory, readable
// by the server alone, whose name an upload can take; empty when none can be
// made.
std::string ReserveName(const std::string& directory) {
  std::string pattern = directory + "QNSXXXXXX";
  // mkostemp overwrites the six trailing X characters of pattern in place, so on success pattern
  // already holds the created file's real name; O_CLOEXEC keeps the descriptor out of any child
  // process.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  // A failure, such as a media directory that does not exist, yields an empty name, which SetMedia
  // answers with kResultDbError.
  if (fd < 0) return {};
  ::close(fd);
  // Only the name is kept: the descriptor was closed, and the empty file waits for ReceiveFile to
  // fill it.
  return pattern;
}

// A long value stored from an upload is held in memory whole on its way to
// the database: larger files are refused rather than read.
constexpr off_t kMaxLongValue = 64 << 20;

// Returns true with the file's whole content in bytes. Returns false when stat fails, when the
// file is larger than kMaxLongValue (64 << 20 = 67108864 bytes), when it cannot be opened, or when
// a read error occurs.
bool ReadLongValue(const std::string& path, std::string& bytes) {
  struct stat st;
  // A file of exactly 67108864 bytes still passes; one byte more is refused before any read.
  if (::stat(path.c_str(), &st) != 0 || st.st_size > kMaxLongValue) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream buffer iterators copy raw bytes, zero bytes included, and replace whatever bytes held
  // before.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is not a failure; only the stream's bad state is.
  return !in.bad();
}

// The last name of a stored path: what follows its last "\" or "/".
std::string LastComponent(const std::string& path) {
  // Both separators are searched because stored names may use either. For example,
  // "media\\x/a.jpg" gives "a.jpg", "a.jpg" stays whole, and "dir/" gives an empty name, which
  // GetMedia refuses.
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Gives the field's media directory as a native path ending in "/", or an empty string when the
// field has none or ToNativePath yields nothing. A leading separator or a drive colon in the
// second character makes the path rooted, and such a path goes through ResolvePath. Any other path
// is appended as is to GetProgramDirectory(), so "media\\" becomes the program directory followed
// by "media\\".
std::string CServiceDatabase::MediaDirectory(const CFieldInfo& field) {
  const std::string& directory = field.m_strMediaDirectory;
  if (directory.empty()) return {};
  const bool rooted = directory[0] == '\\' || directory[0] == '/' || (directory.size() >= 2 && directory[1] == ':');
  std::string native = ToNativePath(rooted ? ResolvePath(directory) : GetProgramDirectory() + directory);
  if (native.empty()) return {};
  // The trailing "/" lets MediaFile, ReserveName and GetMedia append a file name directly.
  if (native.back() != '/') native += '/';
  return native;
}

// Names the media file of one row and column: eight upper-case hex digits of the CRC-32 of
// "PriKey:<key>, Col:<field name>". Key 12 in column Photo hashes "PriKey:12, Col:Photo". The key
// is taken as text, so "12" and "012" name different files.
std::string CServiceDatabase::MediaFile(const CFieldInfo& field, const std::string& key) {
  const std::string directory = MediaDirectory(field);
  if (directory.empty()) return {};
  // 16 bytes hold the eight hex digits and the terminating zero with room to spare.
  char name[16];
  std::snprintf(name, sizeof name, "%08X",
                static_cast<unsigned>(ComputeStringCrc32("PriKey:" + key + ", Col:" + field.m_strName)));
  return directory + name;
}

// Parses the client's assignment list and checks each pair. It then appends every field that has a
// fill macro other than "$DEFAULT", adds one recordset column per entry in that order, and returns
// in values one entry per column: the converted value, or nullopt where no value results. Returns
// 0, or the first error code met. limit bounds the total number of columns.
int CServiceDatabase::ReadAssignments(const CDatabaseInfo& database, const std::string& text, size_t limit,
                                      std::vector<std::optional<CDynaHolder>>& values) {
  std::vector<const CFieldInfo*> fields;
  std::vector<std::string> texts;
  const CFieldInfo* current = nullptr;
  const int code = qn::dbservice::ReadAssignmentList(
      text,
      [&](const std::string& name) -> int {
        // current carries the field found for a name over to the value callback that follows it.
        // Unknown fields and fields whose read key the user lacks are both answered with
        // kResultDbNoField.
        current = database.FindField(name);
        return current != nullptr && HasKey(current->m_nReadKeyID) ? 0 : qn::kResultDbNoField;
      },
      [&](const std::string&, const std::string& value) -> int {
        // The fill macro's value is stored, not the member's.
        if (!current->m_strFillMacro.empty()) return 0;
        const int type = current->m_nSQLType;
        // The range applies only to SQL_TINYINT and to type codes from SQL_INTEGER to
        // SQL_TIMESTAMP. atof reads non-numeric text as 0, so "abc" is checked as 0.
        if (current->HasRange() && (type == SQL_TINYINT || (type >= SQL_INTEGER && type <= SQL_TIMESTAMP))) {
          const double number = std::atof(value.c_str());
          if (number < current->m_dRangeLow || number > current->m_dRangeHigh) return qn::kResultDbRange;
        }
        std::string stored = value;
        // A listed choice is matched without regard to case, and the choice's own spelling is
        // stored: "red" against the choice "Red" stores "Red". A value matching no choice is
        // answered with kResultDbChoice.
        if (!current->m_choices.empty() &&
            (IsCharType(type) || type == SQL_NUMERIC || type == SQL_DECIMAL)) {
          const auto choice = std::find_if(current->m_choices.begin(), current->m_choices.end(),
                                           [&](const std::string& c) { return strcasecmp(c.c_str(), value.c_str()) == 0; });
          if (choice == current->m_choices.end()) return qn::kResultDbChoice;
          stored = *choice;
        }
        fields.push_back(current);
        texts.push_back(std::move(stored));
        return 0;
      });
  if (code != 0) return code;
  // A field with a fill macro gets its value only here, because any client assignment to it was
  // skipped above. A "$DEFAULT" macro puts the field in no column at all.
  for (const CFieldInfo& field : database.m_fields) {
    if (field.m_strFillMacro.empty() || field.m_strFillMacro == "$DEFAULT") continue;
    fields.push_back(&field);
    texts.push_back(ExpandValueMacros(field.m_strFillMacro, false, false));
  }
  // An empty list is refused, as is one with more entries than limit.
  if (texts.empty() || texts.size() > limit) return qn::kResultDbNoField;
  values.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    const int type = fields[i]->m_nSQLType;
    // Column i of the recordset and values[i] describe the same field; AssignValues relies on this
    // pairing.
    m_pRecordset->AddColumn(fields[i]->m_strName, type, fields[i]->m_nLength);
    CDynaHolder holder;
    // Binary columns take no value from text.
    const auto conversion = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY
                                ? qn::dbservice::Conversion::kNoValue
                                : qn::dbservice::ConvertText(texts[i], type, holder);
    if (conversion == qn::dbservice::Conversion::kOutOfRange) return qn::kResultDbRange;
    // A conversion that yields no value leaves nullopt, and AssignValues then leaves that column
    // untouched.
    values.push_back(conversion == qn::dbservice::Conversion::kValue ? std::optional<CDynaHolder>(std::move(holder))
                                                                    : std::nullopt);
  }
  return 0;
}

// Copies each present value into the column of the same index and marks that column dirty; nullopt
// entries are skipped. It must run after AddNew or Edit, as both callers do.
void CServiceDatabase::AssignValues(const std::vector<std::optional<CDynaHolder>>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const int column = static_cast<int>(i);
    m_pRecordset->Column(column) = *values[i];
    // Written even when equal to an empty start ("" or 0).
    m_pRecordset->SetFieldDirty(m_pRecordset->ColumnAddress(column));
  }
}

// Adds the primary key column after any columns already added and binds the key as a parameter. It
// filters on the key combined with the database's write or read filter, opens the recordset, and
// requires exactly one matching row, which is left current. Returns kResultDbBadKeyField when
// there is no primary field or more than one row matches. Returns kResultDbNoRow when the key does
// not convert or no row matches.
int CServiceDatabase::OpenKeyedRow(const CDatabaseInfo& database, const std::string& key, bool forWrite) {
  const CFieldInfo* primary = database.FindField(database.m_strPrimaryKey);
  if (primary == nullptr) return qn::kResultDbBadKeyField;
  // Adding the key last keeps the assignment columns at indexes 0 to n-1 and the media column of
  // GetMedia and SetMedia at index 0.
  m_pRecordset->AddColumn(primary->m_strName, primary->m_nSQLType, primary->m_nLength);
  m_pRecordset->SetKeyColumn(primary->Column());
  // The key is a bound value of the key column's type, so no text of the
  // client's becomes part of the filter.
  auto value = std::make_unique<CDynaHolder>();
  if (!qn::dbservice::ConvertKey(key, primary->m_nSQLType, *value)) return qn::kResultDbNoRow;
  m_pRecordset->AddParam(std::move(value), primary->m_nSQLType);
  std::string filter = primary->m_strName + "=?";
  std::string databaseFilter = forWrite ? database.m_strWriteFilter : database.m_strReadFilter;
  // A leading "!" is dropped and the rest still applies: "!Status=1" is used as "Status=1".
  if (!databaseFilter.empty() && databaseFilter[0] == '!') databaseFilter.erase(0, 1);
  // With key column ID and database filter Status=1, the filter becomes "(ID=?) AND (Status=1)"
  // after macro expansion.
  if (!databaseFilter.empty()) filter = "(" + filter + ") AND (" + ExpandValueMacros(databaseFilter, true, true) + ")";
  m_pRecordset->m_strFilter = filter;
  m_pRecordset->Open();
  if (m_pRecordset->IsEOF()) return qn::kResultDbNoRow;
  // Stepping once more detects a second match; MoveFirst then returns to the one row.
  m_pRecordset->MoveNext();
  if (!m_pRecordset->IsEOF()) return qn::kResultDbBadKeyField;
  m_pRecordset->MoveFirst();
  return 0;
}

int CServiceDatabase::CheckMediaField(const CDatabaseInfo& database, const std::string& name,
                                      const CFieldInfo*& field) const {
  // field is set even when the check fails, and may then be null.
  field = database.FindField(name);
  if (field == nullptr || !HasKey(field->m_nReadKeyID)) return qn::kResultDbFieldNotReadable;
  if (!field->m_bIsMedia) return qn::kResultDbNotMedia;
  if (!IsMediaType(field->m_nSQLType)) return qn::kResultDbBadKeyField;
  return 0;
}

int CServiceDatabase::WritableDatabase(int count, std::vector<std::string>& params,
                                       const CDatabaseInfo*& database) {
  // Takes count parameters, the first naming the database. On success m_pRecordset is a new
  // recordset on that database's connection, replacing any earlier one.
  if (!TakeParams(count, params)) return qn::kResultDbParamCount;
  database = FindDatabaseInfo(params[0]);
  if (database == nullptr) return qn::kResultDbNoDatabase;
  if (!HasKey(database->m_nWriteKeyID)) return qn::kResultDbNoWriteKey;
  m_pRecordset = std::make_unique<CServiceDatabaseRecordset>(GetDatabase(database->m_strConnect, false));
  return 0;
}

// Parameters are the database name and the assignment list. The row is appended with the values as
// converted by ReadAssignments.
int CServiceDatabase::AddNew() {
  std::vector<std::string> p;
  const CDatabaseInfo* database = nullptr;
  if (const int code = WritableDatabase(2, p, database)) return code;
  m_pRecordset->SetQualifiedNames(FALSE);
  std::vector<std::optional<CDynaHolder>> values;
  if (const int code = ReadAssignments(*database, p[1], CDynaBind::kMaxColumns, values)) return code;
  // A filter that matches no row: adding never reads the table.
  if (const CFieldInfo* primary = database->FindField(database->m_strPrimaryKey))
    m_pRecordset->m_strFilter = primary->m_strName + (IsCharType(primary->m_nSQLType) ? "='<empty set>'" : "=0");
  m_pRecordset->Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
  m_pRecordset->AddNew();
  AssignValues(values);
  m_pRecordset->Update();
  Finish();
  return 0;
}

// Parameters are the database, the key and the assignments. ReadAssignments must run before
// OpenKeyedRow so that the assigned columns come before the key column.
int CServiceDatabase::Update() {
  std::vector<std::string> p;
  const CDatabaseInfo* database = nullptr;
  if (const int code = WritableDatabase(3, p, database)) return code;
  std::vector<std::optional<CDynaHolder>> values;
  // The key is bound after the assigned columns.
  if (const int code = ReadAssignments(*database, p[2], CDynaBind::kMaxColumns - 1, values)) return code;
  // The write filter applies, so a row hidden from writing reads as absent.
  if (const int code = OpenKeyedRow(*database, p[1], true)) return code;
  m_pRecordset->Edit();
  AssignValues(values);
  m_pRecordset->Update();
  Finish();
  return 0;
}

// Parameters are the database and the key. The single matching row is deleted, and only then are
// the media files removed.
int CServiceDatabase::Delete() {
  std::vector<std::string> p;
  const CDatabaseInfo* database = nullptr;
  if (const int code = WritableDatabase(2, p, database)) return code;
  if (const int code = OpenKeyedRow(*database, p[1], true)) return code;
  m_pRecordset->Delete();
  StopStream();
  // The media files of the row's text media fields go with it, named from
  // the key as the client sent it.
  for (const CFieldInfo& field : database->m_fields) {
    if (!field.m_bIsMedia || !IsCharType(field.m_nSQLType)) continue;
    const std::string path = MediaFile(field, p[1]);
    // unlink's result is ignored, so a media file that was never uploaded does not fail the
    // delete.
    if (!path.empty()) ::unlink(path.c_str());
  }
  GetRequest()->EndRequest();
  return 0;
}

// Parameters are the database, the key and the media field, checked against the read filter. A
// character column names a file in the media directory, which is sent as is. A long column's bytes
// go out through a temporary file.
int CServiceDatabase::GetMedia() {
  std::vector<std::string> p;
  if (!TakeParams(3, p)) return qn::kResultDbParamCount;
  const CDatabaseInfo* database = ReadableDatabase(p[0]);
  if (database == nullptr) return qn::kResultDbNoDatabase;
  const CFieldInfo* field = nullptr;
  if (const int code = CheckMediaField(*database, p[2], field)) return code;
  m_pRecordset = std::make_unique<CServiceDatabaseRecordset>(GetDatabase(database->m_strConnect, false));
  // Added before OpenKeyedRow adds the key, so the media value is column 0.
  m_pRecordset->AddColumn(field->m_strName, field->m_nSQLType, field->m_nLength);
  if (const int code = OpenKeyedRow(*database, p[1], false)) return code;
  // The value is copied out before the stream is stopped.
  const CDynaHolder value = m_pRecordset->Column(0);
  StopStream();

  if (IsCharType(field->m_nSQLType)) {
    // Only a file of the media directory is served: the stored value's last
    // name, whatever directories it names.
    const std::string directory = MediaDirectory(*field);
    // For example, a stored "..\\x\\a.png" serves "a.png" from the media directory.
    const std::string name = LastComponent(std::get<std::string>(value));
    if (directory.empty() || name.empty() || name == "." || name == "..") return qn::kResultDbNoMedia;
    if (!SendFile(directory + name, false)) return qn::kResultDbNoMedia;
    return 0;
  }
  if (!IsLongType(field->m_nSQLType)) return qn::kResultDbBadKeyField;
  std::string bytes;
  // Text and bytes are both accepted; a holder with neither leaves bytes empty, which is answered
  // with kResultDbNoMedia.
  if (const auto* text = std::get_if<std::string>(&value)) bytes = *text;
  if (const auto* binary = std::get_if<std::vector<uint8_t>>(&value)) bytes.assign(binary->begin(), binary->end());
  if (bytes.empty()) return qn::kResultDbNoMedia;
  // The file goes once it is sent, or with the service.
  const std::string temporary = qn::WriteTempFile("QNS", bytes);
  if (temporary.empty()) return qn::kResultDbError;
  if (!SendFile(temporary, true)) {
    ::unlink(temporary.c_str());
    return qn::kResultDbError;
  }
  return 0;
}

// Parameters are the database, the key and the media field. The row is opened for writing and a
// file name is reserved for the upload and journaled. The row is locked pessimistically and put in
// Edit before the data is received. OnReceiveFileDone then writes the row, and OnReceiveFileFailed
// drops the upload. m_nMediaType, m_strMediaPath and m_strUploadPath carry the state between these
// calls.
int CServiceDatabase::SetMedia() {
  std::vector<std::string> p;
  const CDatabaseInfo* database = nullptr;
  if (const int code = WritableDatabase(3, p, database)) return code;
  const CFieldInfo* field = nullptr;
  if (const int code = CheckMediaField(*database, p[2], field)) return code;
  m_pRecordset->AddColumn(field->m_strName, field->m_nSQLType, field->m_nLength);
  if (const int code = OpenKeyedRow(*database, p[1], true)) return code;

  // The upload lands under a name of its own; it becomes the media only once
  // the row is written.
  m_nMediaType = field->m_nSQLType;
  if (IsCharType(m_nMediaType)) {
    // The reserved upload name lies in the same directory as the final media file, so the rename
    // that makes it the media stays within one directory.
    m_strMediaPath = MediaFile(*field, p[1]);
    if (!m_strMediaPath.empty()) m_strUploadPath = ReserveName(MediaDirectory(*field));
  } else if (IsLongType(m_nMediaType)) {
    // A long value needs only a temporary file to receive into; its bytes are read back when the
    // upload is done.
    const int fd = qn::CreateTempFile("QNS", m_strUploadPath);
    if (fd >= 0) ::close(fd);
  }
  // The upload path is empty when the field has no media directory, when reserving a name fails,
  // or when the type is neither a character type nor long.
  if (m_strUploadPath.empty()) {
    StopStream();
    return qn::kResultDbError;
  }
  // The journal entry is removed again by DropUpload, or by OnReceiveFileDone once the rename
  // succeeds.
  JournalUploadFile(m_strUploadPath);
  // With pessimistic locking, Edit locks the row, so it stays locked while the data arrives.
  m_pRecordset->SetLockingMode(CRecordset::pessimistic);
  m_pRecordset->Edit();
  if (!ReceiveFile(m_strUploadPath)) {
    StopStream();
    DropUpload();
    return qn::kResultDbError;
  }
  return 0;
}

// Removes the upload file and its journal entry. Clearing the path makes a second call do nothing;
// after a successful rename the path is already empty, so the media file is kept.
void CServiceDatabase::DropUpload() {
  if (!m_strUploadPath.empty()) {
    ::unlink(m_strUploadPath.c_str());
    ForgetUploadFile(m_strUploadPath);
  }
  m_strUploadPath.clear();
}

void CServiceDatabase::OnReceiveFileFailed() {
  StopStream();
  DropUpload();
  Finish(qn::kResultDbError);
}

// Without a recordset the base class handles the finished upload. For a character type, the row is
// updated with the media file's name and the upload is renamed onto that name. For a long type,
// the file's bytes are stored in the column. Every path stops the stream, drops any upload left
// and finishes with code.
void CServiceDatabase::OnReceiveFileDone() {
  if (!m_pRecordset) return CServiceBase::OnReceiveFileDone();
  uint16_t code = 0;
  void* column = m_pRecordset->ColumnAddress(0);
  const std::string received = GetReceivedPath();
  try {
    if (IsCharType(m_nMediaType)) {
      // Column 0 is the media column, because the key column was added after it. The stored value
      // is the bare hex name from MediaFile.
      std::get<std::string>(m_pRecordset->Column(0)) = LastComponent(m_strMediaPath);
      m_pRecordset->SetFieldDirty(column);
      m_pRecordset->Update();
      // The row is updated before the rename. A POSIX rename replaces an earlier media file of the
      // same name in one step.
      if (std::rename(received.c_str(), m_strMediaPath.c_str()) == 0) {
        ForgetUploadFile(m_strUploadPath);
        m_strUploadPath.clear();
      } else {
        code = qn::kResultDbError;
      }
    } else {
      std::string bytes;
      // Neither driver stores a zero byte in text: it would cut the value.
      if (!ReadLongValue(received, bytes) ||
          (m_nMediaType == SQL_LONGVARCHAR && bytes.find('\0') != std::string::npos)) {
        code = qn::kResultDbError;
      } else {
        // An empty upload stores NULL, not an empty value.
        if (bytes.empty()) {
          m_pRecordset->SetFieldNull(column);
        } else {
          CDynaHolder& holder = m_pRecordset->Column(0);
          // The bytes go into whichever alternative the column's holder already has, text or
          // binary.
          if (auto* text = std::get_if<std::string>(&holder)) *text = std::move(bytes);
          if (auto* binary = std::get_if<std::vector<uint8_t>>(&holder)) binary->assign(bytes.begin(), bytes.end());
          m_pRecordset->SetFieldDirty(column);
        }
        m_pRecordset->Update();
      }
    }
  } catch (const CDBException&) {
    // A database error during Update is answered with kResultDbError; the cleanup below still
    // runs.
    code = qn::kResultDbError;
  }
  StopStream();
  DropUpload();
  Finish(code);
}
