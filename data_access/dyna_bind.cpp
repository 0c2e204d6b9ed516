/*
 * Builds a recordset whose columns and parameters are declared at run time. AddColumn and AddParam
 * each keep a heap-held variant whose alternative suits the SQL type. DoFieldExchange hands the
 * base class the address of each variant's active value, with a field kind derived from the
 * alternative and the SQL type. AddColumn also gathers the FROM entries that GetDefaultSQL joins.
 * Columns and parameters must be added before Open, because Open binds them.
 */
#include "data_access/dyna_bind.h"

#include <strings.h>

#include <algorithm>

namespace {

// The variant index picks the kind. Index 1 (int32_t) serves both INTEGER and BIT, so the SQL type
// tells Bool from Long. The byte-array index is Binary for BINARY and VARBINARY, and LongBinary
// for anything else.
FieldKind KindOf(const CDynaHolder& holder, int sqlType) {
  switch (holder.index()) {
    case 0: return FieldKind::Text;
    case 1: return sqlType == SQL_BIT ? FieldKind::Bool : FieldKind::Long;
    case 2: return FieldKind::Int;
    case 3: return FieldKind::Single;
    case 4: return FieldKind::Double;
    case 5: return FieldKind::Date;
    case 6: return FieldKind::Byte;
    default:
      return sqlType == SQL_BINARY || sqlType == SQL_VARBINARY ? FieldKind::Binary
                                                               : FieldKind::LongBinary;
  }
}

// Long text is read and written whole, as large objects are.
constexpr int kWholeText = 0x7FFFFFFF;

// Gives the address of whichever alternative the holder now holds, so it stays valid only until
// that alternative is replaced.
void* AddressOf(CDynaHolder& holder) {
  return std::visit([](auto& value) -> void* { return &value; }, holder);
}

}  // namespace

bool MakeDynaHolder(int sqlType, CDynaHolder& holder) {
  switch (sqlType) {
    case SQL_CHAR:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR: holder = std::string(); return true;
    case SQL_INTEGER:
    case SQL_BIT: holder = int32_t{0}; return true;
    case SQL_SMALLINT: holder = int16_t{0}; return true;
    case SQL_REAL: holder = 0.0f; return true;
    case SQL_FLOAT:
    case SQL_DOUBLE: holder = 0.0; return true;
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP: holder = std::time_t{0}; return true;
    case SQL_TINYINT: holder = uint8_t{0}; return true;
    case SQL_LONGVARBINARY:
    case SQL_BINARY:
    case SQL_VARBINARY: holder = std::vector<uint8_t>(); return true;
    default: return false;
  }
}

CDynaBind::CDynaBind(CDatabase* database) : CRecordset(database) {}

void CDynaBind::AddColumn(const std::string& column, int sqlType, int length) {
  if (static_cast<int>(columns_.size()) >= kMaxColumns) return;
  const size_t dot = column.find('.');
  if (dot == std::string::npos) return;
  const std::string prefix = column.substr(0, dot);
  std::string name = column.substr(dot + 1);
  std::string table = prefix;
  std::string alias;
  // Example: "Orders.Total" gives table "Orders" and name "Total". "o.Total(Orders)" gives name
  // "Total", alias "o", and table "Orders)" with its last character dropped.
  const size_t paren = name.find('(');
  if (paren != std::string::npos) {
    table = name.substr(paren + 1);
    if (!table.empty()) table.pop_back();
    alias = prefix;
    name = name.substr(0, paren);
  }
  // The holder sits behind a unique_ptr so its address stays fixed when columns_ reallocates;
  // DoFieldExchange and ColumnAddress hand those addresses out.
  auto holder = std::make_unique<CDynaHolder>();
  if (!MakeDynaHolder(sqlType, *holder)) return;

  // Example: length 10 for "Orders.Total" (12 characters) gives max(12, 12) = 12.
  const int bound = std::max(length + 2, static_cast<int>(column.size()));
  columns_.push_back({(alias.empty() ? table : alias) + "." + name, sqlType, bound, std::move(holder)});
  // Entries are compared case-insensitively, so "orders o" and "Orders o" make one FROM entry,
  // while "Orders" and "Orders o" make two.
  const std::string entry = alias.empty() ? table : table + " " + alias;
  const bool known = std::any_of(tables_.begin(), tables_.end(), [&](const std::string& t) {
    return strcasecmp(t.c_str(), entry.c_str()) == 0;
  });
  if (!known) tables_.push_back(entry);
  // The base class's Bind reads m_nFields to reserve space before it calls DoFieldExchange.
  m_nFields = static_cast<int>(columns_.size());
}

void CDynaBind::AddParam(std::unique_ptr<CDynaHolder> holder, int sqlType) {
  if (!holder || static_cast<int>(params_.size()) >= kMaxParams) return;
  params_.push_back({sqlType, std::move(holder)});
  m_nParams = static_cast<int>(params_.size());
}

std::string CDynaBind::GetDefaultSQL() {
  std::string text;
  for (const auto& t : tables_) {
    if (!text.empty()) text += ", ";
    text += t;
  }
  return text;
}

void* CDynaBind::ColumnAddress(int index) { return AddressOf(*columns_[index].holder); }

// Example: "o.Total" becomes "[Total]", then "o.[Total]" when names are qualified, then "DISTINCT
// o.[Total]" if it is the first column and distinct is set.
void CDynaBind::DoFieldExchange(CFieldExchange& fx) {
  bool first = true;
  for (auto& c : columns_) {
    const size_t dot = c.name.find('.');
    std::string name = "[" + c.name.substr(dot + 1) + "]";
    if (qualified_) name = c.name.substr(0, dot) + "." + name;
    if (first && distinct_) name = "DISTINCT " + name;
    first = false;
    const FieldKind kind = KindOf(*c.holder, c.sqlType);
    // Only text and fixed binary pass their bound length. Long text always passes kWholeText, and
    // every other kind passes 0.
    int width = kind == FieldKind::Text || kind == FieldKind::Binary ? c.length : 0;
    if (c.sqlType == SQL_LONGVARCHAR) width = kWholeText;
    fx.Column(name, kind, width, AddressOf(*c.holder));
  }
  for (auto& p : params_) fx.Parameter(KindOf(*p.holder, p.sqlType), p.sqlType, AddressOf(*p.holder));
}
