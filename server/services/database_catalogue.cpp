/*
 * Builds the in-memory catalogue of databases from the catalogue data source: one CDatabaseInfo
 * per database row, with fields and procedures read from catalogue tables and each field's type
 * read from that database's own column catalogue. LoadDatabaseCatalogue clears any previous
 * catalogue first and leaves out each database that cannot be opened or read, or whose procedures
 * fail to parse; an error reading the catalogue itself leaves everything empty and not loaded. The
 * result lives in g_catalogue and g_loaded, read through DatabaseCatalogue,
 * IsDatabaseCatalogueLoaded and the case-insensitive FindDatabaseInfo.
 */
#include "server/services/database_catalogue.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "common/helpers.h"
#include "data_access/column_info_set.h"
#include "data_access/connection_pool.h"
#include "data_access/schema_recordsets.h"
#include "server/services/database_texts.h"
#include "server/services/database_values.h"

namespace {

constexpr const char* kCatalogueConnect = "DSN=Quillnet Server;DBQ=QNDB.MDB";

// The catalogue is marked loaded only after a full load; a failed or freed load leaves it empty
// and not loaded.
CDatabaseCatalogue g_catalogue;
bool g_loaded = false;

// Lengths are compared first, so strncasecmp covers the whole of both strings: "Orders" and
// "ORDERS" match, "Order" and "Orders" do not.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Each byte is passed as unsigned char, as the <cctype> functions require for bytes above 127.
std::string CaseOf(std::string text, int (*convert)(int)) {
  for (char& c : text) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
  return text;
}

// Only types from -7 to 12, other than 0 and -5, are kept: 4 is carried, while -5 and 13 are not.
bool Carried(int sqlType) { return sqlType >= -7 && sqlType <= 12 && sqlType != 0 && sqlType != -5; }

// A backslash is appended when the last character is neither separator: "media" becomes media\,
// while "media/" and an empty string are left as they are.
std::string MediaDirectory(std::string directory) {
  if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') directory += '\\';
  return directory;
}

// Catalogue names are table.column; a name with no dot, a column not found in the database itself,
// or a type that is not carried after normalising is skipped, so the field list can be shorter
// than the catalogue rows.
void LoadFields(CDatabase* catalogue, CDatabase* own, CDatabaseInfo& info) {
  CFields_2 fields(catalogue);
  fields.m_strFilter = "DatabaseName=" + SQLQuote(info.m_strName);
  fields.m_strSort = "FieldName";
  fields.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  for (; !fields.IsEOF(); fields.MoveNext()) {
    const size_t dot = fields.m_FieldName.find('.');
    if (dot == std::string::npos) continue;
    CFieldInfo field;
    if (!ReadColumnCatalogue(own, fields.m_FieldName.substr(0, dot), fields.m_FieldName.substr(dot + 1), field))
      continue;
    field.m_nSQLType = qn::dbservice::NormaliseSqlType(field.m_nSQLType);
    if (!Carried(field.m_nSQLType)) continue;
    field.m_strName = fields.m_FieldName;
    field.m_strDescription = fields.m_FieldDescription;
    field.m_bIsMedia = fields.m_IsMedia != 0;
    field.m_strMediaDirectory = MediaDirectory(fields.m_DefaultMediaDirectory);
    field.m_nReadKeyID = fields.m_ReadKeyID;
    field.m_choices = qn::dbservice::ParseMultipleChoices(fields.m_MultipleChoices);
    // A range is taken only when low does not exceed high; otherwise CFieldInfo's own range values
    // stay untouched.
    if (fields.m_RangeLow <= fields.m_RangeHigh) {
      field.m_dRangeLow = fields.m_RangeLow;
      field.m_dRangeHigh = fields.m_RangeHigh;
    }
    field.m_strFillMacro = fields.m_FillMacro;
    field.m_bQBSearch = fields.m_QBSearch != 0;
    field.m_bQBBrowse = fields.m_QBBrowse != 0;
    field.m_bQBDetail = fields.m_QBDetail != 0;
    info.m_fields.push_back(std::move(field));
  }
}

// False when a parameter or output type reads as 0: the whole database is
// then left out.
bool LoadProcedures(CDatabase* catalogue, CDatabaseInfo& info) {
  CProcedures_2 procedures(catalogue);
  procedures.m_strFilter = "DatabaseName=" + SQLQuote(info.m_strName);
  procedures.m_strSort = "ProcedureName";
  procedures.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  for (; !procedures.IsEOF(); procedures.MoveNext()) {
    CProcedureInfo procedure;
    procedure.m_strName = procedures.m_ProcedureName;
    // A key of 0 is stored as -1.
    procedure.m_nKeyID = procedures.m_KeyID == 0 ? -1 : procedures.m_KeyID;
    // The procedures already pushed stay in info, but the caller then drops the whole database.
    if (!qn::dbservice::ParseParams(procedures.m_Params, procedure.m_paramTypes, procedure.m_paramDefaults) ||
        !qn::dbservice::ParseOutputColumnTypes(procedures.m_OutputColumnTypes, procedure.m_outputTypes))
      return false;
    // Types are normalised only after both parses succeed, so the parsers see the raw text.
    for (int& type : procedure.m_paramTypes) type = qn::dbservice::NormaliseSqlType(type);
    for (int& type : procedure.m_outputTypes) type = qn::dbservice::NormaliseSqlType(type);
    info.m_procedures.push_back(std::move(procedure));
  }
  return true;
}

}  // namespace

// With no dot, find gives npos and substr takes the whole name, so the table is the full name
// while Column is empty.
std::string CFieldInfo::Table() const { return m_strName.substr(0, m_strName.find('.')); }

std::string CFieldInfo::Column() const {
  const size_t dot = m_strName.find('.');
  return dot == std::string::npos ? std::string() : m_strName.substr(dot + 1);
}

// The first match wins; the pointer aims into m_fields and stays valid only until that vector
// changes.
const CFieldInfo* CDatabaseInfo::FindField(std::string_view name) const {
  for (const CFieldInfo& field : m_fields)
    if (EqualNoCase(field.m_strName, name)) return &field;
  return nullptr;
}

bool ReadColumnCatalogue(CDatabase* database, const std::string& table, const std::string& column,
                         CFieldInfo& field) {
  // One driver compares catalogue names exactly and keeps unquoted names in
  // lower case; the table is asked as written, then in lower and upper case,
  // and its rows are matched here without regard to case.
  std::vector<std::string> spellings = {table};
  // Duplicate spellings are skipped: "orders" yields {"orders", "ORDERS"}, and "Orders" yields all
  // three spellings.
  for (int (*convert)(int) : {::tolower, ::toupper}) {
    std::string spelling = CaseOf(table, convert);
    if (std::find(spellings.begin(), spellings.end(), spelling) == spellings.end())
      spellings.push_back(std::move(spelling));
  }
  for (const std::string& spelling : spellings) {
    CColumnInfoSet columns(database);
    // A failed open ends the search at once with false, without trying the other spellings.
    if (!columns.Open(nullptr, nullptr, spelling.c_str(), nullptr, CRecordset::forwardOnly)) return false;
    bool anyRow = false;
    for (; !columns.IsEOF(); columns.MoveNext()) {
      if (!EqualNoCase(columns.m_strTableName, table)) continue;
      anyRow = true;
      if (!EqualNoCase(columns.m_strColumnName, column)) continue;
      field.m_nSQLType = columns.m_nDataType;
      field.m_strTypeName = columns.m_strTypeName;
      field.m_nPrecision = columns.m_nPrecision;
      field.m_nLength = columns.m_nLength;
      field.m_nScale = columns.m_nScale;
      field.m_nRadix = columns.m_nRadix;
      field.m_nNullable = columns.m_nNullable;
      return true;
    }
    // Once a spelling returned rows for the table, the column is treated as absent; only a
    // spelling that found none of the table's rows moves on to the next.
    if (anyRow) return false;
  }
  return false;
}

bool LoadDatabaseCatalogue() {
  // Freeing first means a reload never appends to an old catalogue, and the catalogue reads as not
  // loaded until this load completes.
  FreeDatabaseCatalogue();
  CDatabase* catalogue = nullptr;
  try {
    catalogue = GetDatabase(kCatalogueConnect, false);
    CDatabases_2 databases(catalogue);
    databases.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    for (; !databases.IsEOF(); databases.MoveNext()) {
      auto info = std::make_unique<CDatabaseInfo>();
      info->m_strConnect = "DSN=" + databases.m_ODBCDataSource;
      // For example, data source Sales with connect string UID=x gives DSN=Sales;UID=x; an empty
      // connect string adds no semicolon.
      if (!databases.m_ODBCConnectString.empty()) info->m_strConnect += ";" + databases.m_ODBCConnectString;
      info->m_strName = databases.m_DatabaseName;
      // A sort made of a single space is read as no sort.
      info->m_strSort = databases.m_Sort == " " ? std::string() : databases.m_Sort;
      info->m_strPrimaryKey = databases.m_PrimaryKeyField;
      info->m_nReadKeyID = databases.m_ReadKeyID;
      info->m_strReadFilter = databases.m_ReadFilter;
      info->m_nWriteKeyID = databases.m_WriteKeyID;
      info->m_strWriteFilter = databases.m_WriteFilter;
      info->m_bIsQuickBase = databases.m_IsQuickBase != 0;
      try {
        CDatabase* own = GetDatabase(info->m_strConnect, false);
        // A database whose own connection is null or not open is left out, like one that throws.
        if (own == nullptr || !own->IsOpen()) continue;
        LoadFields(catalogue, own, *info);
        if (!LoadProcedures(catalogue, *info)) continue;
      } catch (const std::exception&) {
        // A database that cannot be reached or read is left out; the
        // others load.
        continue;
      }
      // Only a database whose fields and procedures both loaded is added; g_catalogue takes
      // ownership.
      g_catalogue.push_back(std::move(info));
    }
  } catch (const std::exception&) {
    // An error reading the catalogue itself empties everything, including databases already added,
    // and reports false.
    FreeDatabaseCatalogue();
    return false;
  }
  g_loaded = true;
  return true;
}

void FreeDatabaseCatalogue() {
  g_catalogue.clear();
  g_loaded = false;
}

bool IsDatabaseCatalogueLoaded() { return g_loaded; }

const CDatabaseCatalogue& DatabaseCatalogue() { return g_catalogue; }

const CDatabaseInfo* FindDatabaseInfo(std::string_view name) {
  // An empty name always finds nothing.
  if (name.empty()) return nullptr;
  for (const auto& info : g_catalogue)
    if (EqualNoCase(info->m_strName, name)) return info.get();
  return nullptr;
}
