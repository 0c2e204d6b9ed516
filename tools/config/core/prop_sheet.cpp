/*
 * Drives the configuration sheet's three pages through a settings store and a view. Load fills
 * each page from its section, and Changes gathers every page's writes in the order SMTP,
 * advertisements, WIP. Save validates the SMTP page, hands all writes to the store in one call,
 * and commits the pages only after the store accepted them. OK closes only after a successful
 * save, Apply saves and stays, and every close ends with the restart notice.
 */
#include "tools/config/core/prop_sheet.h"

#include "tools/config/core/config_texts.h"
#include "tools/config/core/setting_checks.h"

namespace qn::config {

void CMyPropSheet::Load() {
  smtp_.Load(store_.ReadSection(texts::kSmtpSection));
  adv_.Load(store_.ReadSection(texts::kAdvertiseSection));
  wip_.Load(store_.ReadSection(texts::kWipSection));
}

CMyPropSheet::Page CMyPropSheet::PageOf(int control) {
  // Controls numbered from the list to "Loop" belong to the advertisement page; any control other
  // than the audit one falls to the SMTP page.
  if (control >= CPPAdv::kList && control <= CPPAdv::kLoop) return kAdvPage;
  if (control == CPPWip::kAudit) return kWipPage;
  return kSmtpPage;
}

std::vector<SectionWrite> CMyPropSheet::Changes() const {
  std::vector<SectionWrite> writes;
  smtp_.AddChanges(writes);
  adv_.AddChanges(writes);
  wip_.AddChanges(writes);
  return writes;
}

bool CMyPropSheet::Save() {
  // A refusal writes nothing at all, even for the other pages, and leaves the focus on the control
  // that was refused.
  if (auto refusal = smtp_.Validate()) {
    view_.MessageBox(refusal->text, Buttons::Ok, Icon::Exclamation);
    view_.FocusControl(refusal->control);
    return false;
  }
  const std::vector<SectionWrite> writes = Changes();
  // With nothing changed the save counts as done, so OK closes without touching the store.
  if (writes.empty()) return true;
  std::string reason;
  std::vector<size_t> changedMeanwhile;
  if (!store_.Write(writes, changedMeanwhile, reason)) {
    view_.MessageBox(Format(texts::kSaveFailed, reason), Buttons::Ok, Icon::Stop);
    return false;
  }
  smtp_.Commit();
  wip_.Commit();
  if (changedMeanwhile.empty()) {
    adv_.Commit();
    return true;
  }
  // Only the list can have been left out: the operator gets it as another
  // program left it, rather than a save that would drop its entries.
  adv_.CommitLoop();
  adv_.ReloadList(store_.ReadSection(texts::kAdvertiseSection));
  view_.ShowAdvList();
  view_.MessageBox(texts::kListChangedMeanwhile, Buttons::Ok, Icon::Exclamation);
  view_.FocusControl(CPPAdv::kList);
  return false;
}

void CMyPropSheet::OnOK() {
  if (Save()) Close(IDOK);
}

void CMyPropSheet::OnApply() { Save(); }

void CMyPropSheet::OnCancel() { Close(IDCANCEL); }

void CMyPropSheet::Close(int result) {
  view_.EndSheet(result);
  // The notice follows every close, OK and Cancel alike.
  view_.MessageBox(texts::kRestartNotice, Buttons::Ok, Icon::Information);
}

}  // namespace qn::config
