/*
 * Keeps the advertisement page's state apart from any window: the list of lines read from the
 * section, the selection, the "Loop" flag, and saved copies of each that show what the operator
 * changed. Load or ReloadList fill the list, and the On* handlers edit it and move the selection.
 * AddChanges turns differences from the saved copies into section writes. Commit or CommitLoop
 * make the current values the saved ones once a save went through. stored_ keeps the section as
 * last read or written, so a replace can check that nothing changed it meanwhile.
 */
#include "tools/config/core/pp_adv.h"

#include <utility>

#include "common/registry.h"
#include "tools/config/core/add_adv_dlg.h"
#include "tools/config/core/config_texts.h"
#include "tools/config/core/section_values.h"

namespace qn::config {

void CPPAdv::Load(const std::vector<reg::Value>& section) {
  ReloadList(section);
  // Any nonzero DWORD means on, and a missing value means off; the saved copy takes the same
  // value, so a fresh load never counts as a change.
  loop_ = savedLoop_ = DwordValue(section, CAdvertiseMultiReg::kLoopValue).value_or(0) != 0;
}

void CPPAdv::ReloadList(const std::vector<reg::Value>& section) {
  lines_.clear();
  for (const auto& v : section)
    if (v.name != CAdvertiseMultiReg::kLoopValue && CMultiRegistry::FitsListBuffers(v))
      lines_.push_back(CAdvertiseMultiReg::EntryFromData(reg::AsString(v)));
  savedLines_ = lines_;
  stored_ = section;
  // An empty list leaves nothing selected, so Buttons reports every button off.
  selection_ = lines_.empty() ? kNoSelection : 0;
}

CPPAdv::ButtonStates CPPAdv::Buttons() const {
  const int count = static_cast<int>(lines_.size());
  if (selection_ < 0 || selection_ >= count) return ButtonStates{};
  // Example with 3 lines: selection 0 gives remove and down on, up off; selection 2 gives remove
  // and up on, down off.
  return ButtonStates{true, selection_ > 0, selection_ < count - 1};
}

void CPPAdv::OnSelChange(int line) {
  selection_ = line >= 0 && line < static_cast<int>(lines_.size()) ? line : kNoSelection;
}

void CPPAdv::OnAdd(IConfigView& view) {
  CAddAdvDlg dialog;
  if (view.RunAddDialog(dialog) != IDOK) return;
  lines_.push_back(dialog.Line());
  // Only the first line added to an empty list becomes selected; later additions leave the
  // selection where it was.
  if (lines_.size() == 1) selection_ = 0;
}

void CPPAdv::OnRemove(IConfigView& view) {
  if (selection_ == kNoSelection) return;
  const std::string& line = lines_[selection_];
  // Only the text before the first tab is quoted; a line without a tab is quoted whole, since find
  // returns npos and substr then takes everything.
  const std::string question = std::string(texts::kRemoveQuestionStart) + '"' + line.substr(0, line.find('\t')) +
                               '"' + texts::kRemoveQuestionEnd;
  if (view.MessageBox(question, Buttons::YesNo, Icon::Stop) == IDYES) lines_.erase(lines_.begin() + selection_);
  // The line before, whatever the answer; none after the first.
  --selection_;
}

void CPPAdv::OnMoveUp() {
  if (!Buttons().up) return;
  // Buttons().up holds only for selection_ > 0, so selection_ - 1 is a valid index; the selection
  // then follows the moved line.
  std::swap(lines_[selection_], lines_[selection_ - 1]);
  --selection_;
}

void CPPAdv::OnMoveDown() {
  if (!Buttons().down) return;
  std::swap(lines_[selection_], lines_[selection_ + 1]);
  ++selection_;
}

std::vector<reg::Value> CPPAdv::ListValues() const {
  std::vector<reg::Value> values;
  for (size_t i = 0; i < lines_.size(); ++i)
    values.push_back(reg::MakeString(CAdvertiseMultiReg::ValueName(static_cast<int>(i)),
                                     CAdvertiseMultiReg::DataFromEntry(lines_[i])));
  return values;
}

void CPPAdv::AddChanges(std::vector<SectionWrite>& writes) const {
  // A replacing write of the whole list that keeps "Loop" and expects the section still to equal
  // stored_.
  if (lines_ != savedLines_)
    writes.push_back(SectionWrite{texts::kAdvertiseSection, ListValues(), true, {CAdvertiseMultiReg::kLoopValue}, stored_});
  if (loop_ != savedLoop_)
    writes.push_back(SectionWrite{texts::kAdvertiseSection, {reg::MakeDword(CAdvertiseMultiReg::kLoopValue, loop_ ? 1 : 0)}, false, {}});
}

void CPPAdv::Commit() {
  // The section now holds the list as written (and "Loop", which a replace
  // does not compare).
  if (lines_ != savedLines_) stored_ = ListValues();
  savedLines_ = lines_;
  savedLoop_ = loop_;
}

}  // namespace qn::config
