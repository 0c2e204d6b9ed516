/*
 * Turns the installer's connect strings into ones the ODBC drivers here accept, and opens
 * databases with them. It asks the driver catalogue whether a table or column exists and counts a
 * column's rows. Errors from the ODBC layer in the catalogue questions are rethrown as
 * CDBException, so callers handle one exception type.
 */
#include "tools/dbsetup/core/installer_connection.h"

#include <strings.h>

#include <cctype>

#include "platform/odbc_catalog.h"
#include "data_access/count_rows.h"
#include "data_access/data_source.h"

namespace qn::dbsetup {

namespace {

bool NameIs(const std::string& part, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  // Matches "name=" in any letter case: the part must be longer than the name and have '=' right
  // after it, so neither "DSNX=1" nor a bare "DSN" matches.
  return part.size() > length && part[length] == '=' && strncasecmp(part.c_str(), name, length) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string InstallerConnectString(const std::string& dataSource, const std::string& connect,
                                   const std::string& programDir) {
  std::string text = connect;
  if (text.size() >= 5 && strncasecmp(text.c_str(), "ODBC;", 5) == 0) text.erase(0, 5);
  std::string out;
  bool named = false, file = false;
  for (std::string part : SplitConnectAttributes(text)) {
    if (NameIs(part, "DSN")) named = true;
    if (NameIs(part, "DBQ")) {
      // substr(4) drops "DBQ=".
      std::string path = part.substr(4);
      for (char& c : path)
        if (c == '\\') c = '/';
      // Backslashes become slashes, and a path not starting with '/' is appended to programDir as
      // given: "data\\A.MDB" with programDir "/opt/q/" gives "/opt/q/data/A.MDB".
      if (path.empty() || path[0] != '/') path = programDir + path;
      part = "Database=" + path;
      file = true;
    }
    out += (out.empty() ? "" : ";") + part;
  }
  // The name is put first only when the string has no DSN of its own: dataSource "X" with
  // "ODBC;DBQ=a" gives "DSN=X;Database=<programDir>a" followed by the file flags.
  if (!named && !dataSource.empty()) out = "DSN=" + dataSource + (out.empty() ? "" : ";" + out);
  // Rows come from the file as they are fetched (StepAPI), not all at once.
  if (file) out += ";NoCreat=1;Timeout=10000;StepAPI=1;SyncPragma=NORMAL";
  return out;
}

void OpenInstallerDatabase(CDatabase& database, const std::string& dataSource, const std::string& connect,
                           const std::string& programDir) {
  database.OpenEx(InstallerConnectString(dataSource, connect, programDir));
  database.SetQueryTimeout(0);
}

bool TableExistsOn(CDatabase& database, const std::string& table) {
  try {
    qn::odbc::Statement statement(database.Connection());
    qn::odbc::Tables(statement, nullptr, nullptr, nullptr, nullptr);
    std::string name;
    while (statement.Fetch()) {
      // Column 3 of an ODBC tables result is the table name; the first case-insensitive match ends
      // the search.
      statement.GetText(3, name, 255);
      if (strcasecmp(name.c_str(), table.c_str()) == 0) return true;
    }
    return false;
  } catch (const qn::odbc::Error& e) {
    throw CDBException(e);
  }
}

bool ColumnExistsOn(CDatabase& database, const std::string& table, const std::string& column) {
  try {
    // psqlODBC compares catalogue names exactly and keeps unquoted names in
    // lower case; SQLite's driver takes them as written.
    for (const std::string& name : {table, Lower(table), Upper(table)}) {
      qn::odbc::Statement statement(database.Connection());
      qn::odbc::Columns(statement, nullptr, nullptr, name.c_str(), nullptr);
      std::string found;
      while (statement.Fetch()) {
        // Column 4 of an ODBC columns result is the column name; the first spelling that lists the
        // column wins, and false comes only after all three spellings found nothing.
        statement.GetText(4, found, 255);
        if (strcasecmp(found.c_str(), column.c_str()) == 0) return true;
      }
    }
    return false;
  } catch (const qn::odbc::Error& e) {
    throw CDBException(e);
  }
}

long CountRows(CDatabase& database, const std::string& table, const std::string& column) {
  CCount count(&database);
  count.m_expression = "Count(" + column + ")";
  count.m_table = "[" + table + "]";
  count.Open(CRecordset::snapshot, nullptr, CRecordset::readOnly);
  // m_count holds the result only between Open and Close, so it is read first.
  const long rows = count.m_count;
  count.Close();
  return rows;
}

}  // namespace qn::dbsetup
