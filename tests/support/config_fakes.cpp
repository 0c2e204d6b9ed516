/*
 * In-memory doubles for configuration tests. FakeStore keeps named registry values per section,
 * records every batch handed to Write in `saves`, and applies the batch with case-folded names; it
 * can refuse a whole batch through `failWith`, or skip single replacing writes whose section
 * changed since their snapshot. FakeView records each message box and answers it from a queue. It
 * also runs queued add-dialog scripts against the real dialog.
 */
#include "support/config_fakes.h"

#include <algorithm>

#include "platform/registry_text.h"

namespace qn::config::test {

// A section never written reads as an empty list, not as an error.
std::vector<reg::Value> FakeStore::ReadSection(const std::string& section) {
  auto it = sections.find(section);
  return it == sections.end() ? std::vector<reg::Value>{} : it->second;
}

// The batch is recorded before any check, so even a refused save shows in `saves`.
// `changedMeanwhile` is cleared first, so it lists only this call's skipped write indexes. A
// refusal applies nothing. A skipped write does not stop the later writes in the batch, and the
// call still returns true.
bool FakeStore::Write(const std::vector<SectionWrite>& writes, std::vector<size_t>& changedMeanwhile,
                      std::string& reason) {
  saves.push_back(writes);
  changedMeanwhile.clear();
  if (failWith) {
    reason = *failWith;
    return false;
  }
  // True when the write names `v` in its `keep` list, compared case-folded; kept values survive a
  // replace and are left out of the change check.
  auto kept = [](const SectionWrite& w, const reg::Value& v) {
    return std::any_of(w.keep.begin(), w.keep.end(),
                       [&](const std::string& name) { return reg::text::EqualFold(name, v.name); });
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    const SectionWrite& w = writes[i];
    auto& values = sections[w.section];
    if (w.replace && w.unchangedSince) {
      // Reduces a value list to (name plus type byte, data) pairs without the kept values. The
      // vectors are compared in order and names case-sensitively, so the same value under another
      // type counts as a change: a snapshot {A} against a current {A, B} differs, and the write is
      // skipped.
      auto compared = [&](const std::vector<reg::Value>& all) {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
        for (const reg::Value& v : all)
          if (!kept(w, v)) out.emplace_back(v.name + char(v.type), v.data);
        return out;
      };
      if (compared(values) != compared(*w.unchangedSince)) {
        changedMeanwhile.push_back(i);
        continue;
      }
    }
    // A replacing write first drops every value it does not keep, then upserts its own values
    // below. So writing {X} over {X, Y} leaves only X, plus any kept names.
    if (w.replace) std::erase_if(values, [&](const reg::Value& v) { return !kept(w, v); });
    for (const reg::Value& v : w.values) {
      // A name already present in any letter case is overwritten in place, with the incoming
      // spelling; a new name is appended at the end.
      auto same = std::find_if(values.begin(), values.end(),
                               [&](const reg::Value& old) { return reg::text::EqualFold(old.name, v.name); });
      if (same == values.end())
        values.push_back(v);
      else
        *same = v;
    }
  }
  return true;
}

std::string FakeStore::Get(const std::string& section, const std::string& name) const {
  auto it = sections.find(section);
  if (it == sections.end()) return "<none>";
  for (const reg::Value& v : it->second) {
    if (!reg::text::EqualFold(v.name, name)) continue;
    // A four-byte DWORD is read little-endian as a signed number, so bytes FF FF FF FF give
    // "dword:-1". Any other type, or a DWORD of another length, goes through reg::AsString.
    if (v.type == reg::kDword && v.data.size() == 4)
      return "dword:" + std::to_string(static_cast<int32_t>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                                             (static_cast<uint32_t>(v.data[3]) << 24)));
    return reg::AsString(v);
  }
  return "<none>";
}

std::vector<std::string> FakeStore::Names(const std::string& section) const {
  std::vector<std::string> names;
  auto it = sections.find(section);
  if (it != sections.end())
    for (const reg::Value& v : it->second) names.push_back(v.name);
  return names;
}

// With no answer queued, a Yes/No box answers IDYES and any other box answers IDOK.
int FakeView::MessageBox(const std::string& text, Buttons buttons, Icon icon) {
  boxes.push_back({text, buttons, icon});
  if (answers.empty()) return buttons == Buttons::YesNo ? IDYES : IDOK;
  const int answer = answers.front();
  answers.pop_front();
  return answer;
}

// Each add dialog uses up one queued script in order. With none left, the dialog is cancelled.
int FakeView::RunAddDialog(CAddAdvDlg& dialog) {
  if (addDialogs.empty()) return IDCANCEL;
  auto next = std::move(addDialogs.front());
  addDialogs.pop_front();
  return next(dialog);
}

// The dialog's OnOK runs with this view, so any message box it shows is also recorded and answered
// from `answers`. The script returns IDOK only when OnOK accepts the fields.
void FakeView::WillAdd(const std::string& application, const std::string& vendor, const std::string& seconds) {
  addDialogs.push_back([this, application, vendor, seconds](CAddAdvDlg& dialog) {
    dialog.m_strApplication = application;
    dialog.m_strVendor = vendor;
    dialog.m_strSeconds = seconds;
    return dialog.OnOK(*this) ? IDOK : IDCANCEL;
  });
}

void FakeView::WillCancelAdd() {
  addDialogs.push_back([](CAddAdvDlg&) { return IDCANCEL; });
}

}  // namespace qn::config::test
