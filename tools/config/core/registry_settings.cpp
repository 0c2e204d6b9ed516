/*
 * Implements the settings store on the registry library, with each section a subkey of the product
 * key under HKEY_LOCAL_MACHINE. ReadSection gives an empty list when the key cannot be opened or
 * read. Write hands all section writes to a single WriteKeys call and turns a failure status into
 * a message that names the registry file.
 */
#include "tools/config/core/registry_settings.h"

#include <sys/stat.h>

#include "common/registry.h"
#include "tools/config/core/config_texts.h"
#include "tools/config/core/setting_checks.h"

namespace qn::config {

namespace {

std::string SectionPath(const std::string& section) { return std::string(kQuillnetKey) + "\\" + section; }

std::string Reason(reg::Status status, const std::string& file) {
  switch (status) {
    case reg::kAccessDenied: {
      struct stat st;
      // Access denied counts as read-only only when stat succeeds and no one (owner, group or
      // others) has a write bit; otherwise, including when stat fails, it is reported as plain
      // denial.
      if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) return Format(texts::kReasonReadOnly, file);
      return Format(texts::kReasonAccessDenied, file);
    }
    case reg::kBadDb: return Format(texts::kReasonNotRegistry, file);
    // Any other status is quoted by its number.
    default: return Format(texts::kReasonOther, file, std::to_string(status));
  }
}

}  // namespace

std::vector<reg::Value> RegistrySettings::ReadSection(const std::string& section) {
  reg::Store& store = reg::Store::Default();
  reg::KeyHandle key;
  std::vector<reg::Value> values;
  if (store.OpenKey(reg::KeyHandle::Root(HKEY_LOCAL_MACHINE), SectionPath(section), key) != reg::kOk ||
      store.QueryValues(key, values) != reg::kOk)
    values.clear();
  return values;
}

bool RegistrySettings::Write(const std::vector<SectionWrite>& writes, std::vector<size_t>& changedMeanwhile,
                             std::string& reason) {
  std::vector<reg::KeyWrite> keyWrites;
  for (const SectionWrite& w : writes)
    keyWrites.push_back(reg::KeyWrite{reg::KeyHandle::Root(HKEY_LOCAL_MACHINE), SectionPath(w.section), w.values,
                                      w.replace, w.keep, w.unchangedSince});
  reg::Store& store = reg::Store::Default();
  const reg::Status status = store.WriteKeys(keyWrites, &changedMeanwhile);
  // Success returns true even when WriteKeys filled changedMeanwhile; the caller tells that case
  // apart.
  if (status == reg::kOk) return true;
  reason = Reason(status, store.file().string());
  return false;
}

}  // namespace qn::config
