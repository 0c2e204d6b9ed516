/*
 * Manages ODBC drivers and data sources for the setup tool through the ODBC installer and
 * driver-manager calls. Prepare points the configuration at a directory. It then registers each
 * listed driver whose library can be read and deletes the system entry of any other. DataSources
 * and Drivers walk the driver manager's lists through a new environment handle each time and
 * append names to the caller's vector. ConfigDataSource adds or removes one data source described
 * by an attribute string. SaveDataSource captures a source's attributes and its listing so that
 * RestoreDataSource can later put them back as they were.
 */
#include "tools/dbsetup/core/odbc_admin.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include "platform/odbc_config.h"
#include "platform/paths.h"
#include "data_access/data_source.h"
#include "tools/dbsetup/core/connect_text.h"
#include "tools/dbsetup/core/installer_texts.h"

namespace qn::dbsetup {

namespace {

// One environment per enumeration, as SQLAllocEnv gave one: it reads the
// files as they are now.
class Environment {
 public:
  Environment() {
    // If allocation fails, the handle is set back to null, so the version attribute is not set and
    // the destructor frees nothing.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) env_ = SQL_NULL_HENV;
    // Requests ODBC 3 behaviour, which the driver manager expects to be set before the environment
    // is used.
    if (env_ != SQL_NULL_HENV)
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  ~Environment() {
    if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  SQLHENV get() const { return env_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
};

// Enumerates with `next` from the first entry until no data or an error;
// false for an invalid handle.
template <class Next>
bool Enumerate(Next next) {
  Environment env;
  // The first call asks for SQL_FETCH_FIRST so the list starts from its beginning, and every later
  // call uses SQL_FETCH_NEXT.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    const SQLRETURN rc = next(env.get(), direction);
    // Only an invalid handle, such as one left by a failed allocation, gives false.
    if (rc == SQL_INVALID_HANDLE) return false;
    // SQL_NO_DATA and any other failure both end the walk with true, keeping what was gathered, so
    // an empty list returns true with nothing added.
    if (!SQL_SUCCEEDED(rc)) return true;
    direction = SQL_FETCH_NEXT;
  }
}

struct DriverEntry {
  const char* name;
  const char* library;
};
// Each pair is a driver name and the library file it is registered with.
const DriverEntry kDriverEntries[] = {{texts::kAccessDriver, kSqliteDriverLibrary},
                                      {texts::kSqlServerDriver, kPostgresDriverLibrary}};

}  // namespace

bool LocalOdbcAdmin::Prepare() {
  // Without the configuration directory no driver is touched and Prepare fails.
  if (!qn::odbc::UseConfigDirectory(qn::paths::ConfigDir() / "odbc")) return false;
  for (const DriverEntry& entry : kDriverEntries) {
    if (::access(entry.library, R_OK) == 0) {
      qn::odbc::RegisterDriver(entry.name, entry.library);
    } else {
      // The deletion is written in system mode and the mode is then set back to both, so later
      // lookups see user and system entries again; a null key and value delete the whole section
      // named by the driver.
      SQLSetConfigMode(ODBC_SYSTEM_DSN);
      SQLWritePrivateProfileString(entry.name, nullptr, nullptr, "ODBCINST.INI");
      SQLSetConfigMode(ODBC_BOTH_DSN);
    }
  }
  return true;
}

bool LocalOdbcAdmin::DataSources(std::vector<DataSource>& out) {
  return Enumerate([&](SQLHENV env, SQLUSMALLINT direction) {
    // A name longer than the buffer is truncated, and the call then returns SQL_SUCCESS_WITH_INFO,
    // which still counts as success, so the truncated entry is kept.
    SQLCHAR name[32] = {0}, description[255] = {0};
    SQLSMALLINT nameLength = 0, descriptionLength = 0;
    const SQLRETURN rc = SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                        sizeof description, &descriptionLength);
    if (SQL_SUCCEEDED(rc))
      out.push_back({reinterpret_cast<char*>(name), reinterpret_cast<char*>(description)});
    return rc;
  });
}

bool LocalOdbcAdmin::Drivers(std::vector<std::string>& out) {
  return Enumerate([&](SQLHENV env, SQLUSMALLINT direction) {
    SQLCHAR description[255] = {0}, attributes[32] = {0};
    SQLSMALLINT descriptionLength = 0, attributesLength = 0;
    const SQLRETURN rc = SQLDrivers(env, direction, description, sizeof description, &descriptionLength,
                                    attributes, sizeof attributes, &attributesLength);
    // Only the description, which is the driver's name, is kept; the attribute buffer is filled
    // and then dropped.
    if (SQL_SUCCEEDED(rc)) out.emplace_back(reinterpret_cast<char*>(description));
    return rc;
  });
}

bool LocalOdbcAdmin::ConfigDataSource(int request, const std::string& driver, const std::string& attributes) {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  // The DSN key names the source and is not written as a value; if DSN appears more than once, the
  // last one wins.
  for (auto& [key, value] : ParseAttributeList(attributes)) {
    if (key == "DSN") name = value;
    else values.emplace_back(key, value);
  }
  // Without a DSN there is nothing to act on, so every request fails.
  if (name.empty()) return false;
  if (request == kAddSystemDsn) {
    // A data source is written whole: nothing of an earlier one stays.
    qn::odbc::RemoveDataSource(name);
    // The add succeeds only when both the source's section and its entry in the data-sources list
    // are written; that entry's value is the driver.
    return qn::odbc::WriteDataSource(name, driver, values) &&
           qn::odbc::WriteOdbcIniValue(texts::kOdbcDataSourcesSection, name, driver.c_str());
  }
  // Both removal requests do the same thing: the list entry is cleared even when no section
  // existed, and the result reports only the section removal.
  if (request == kRemoveDsn || request == kRemoveSystemDsn) {
    const bool removed = qn::odbc::RemoveDataSource(name);
    qn::odbc::WriteOdbcIniValue(texts::kOdbcDataSourcesSection, name, nullptr);
    return removed;
  }
  return false;
}

// Reads the value listed for the name in the data-sources section, which ConfigDataSource sets to
// the driver.
std::string LocalOdbcAdmin::ListedDataSource(const std::string& name) {
  return qn::odbc::ReadDataSourceAttribute(texts::kOdbcDataSourcesSection, name);
}

DataSourceState LocalOdbcAdmin::SaveDataSource(const std::string& name) {
  DataSourceState state;
  state.name = name;
  state.attributes = qn::odbc::DataSourceAttributes(name);
  // A source with no attributes counts as absent, so restoring its state removes it rather than
  // recreating it.
  state.exists = !state.attributes.empty();
  state.listed = ListedDataSource(name);
  return state;
}

void LocalOdbcAdmin::RestoreDataSource(const DataSourceState& state) {
  // Removing first ensures that attributes added since the save do not survive.
  qn::odbc::RemoveDataSource(state.name);
  if (state.exists) {
    std::string driver;
    std::vector<std::pair<std::string, std::string>> rest;
    // The Driver attribute is separated out because WriteDataSource takes the driver apart from
    // the other values, as in ConfigDataSource.
    for (const auto& [key, value] : state.attributes) {
      if (key == "Driver") driver = value;
      else rest.emplace_back(key, value);
    }
    qn::odbc::WriteDataSource(state.name, driver, rest);
  }
  // An empty saved listing deletes the entry, so a source that was unlisted when saved ends up
  // unlisted again.
  qn::odbc::WriteOdbcIniValue(texts::kOdbcDataSourcesSection, state.name,
                              state.listed.empty() ? nullptr : state.listed.c_str());
}

}  // namespace qn::dbsetup
