/*
 * Backs the manager tests with fakes on virtual time. VirtualClock holds the timers of every
 * FakeTimers and fires them in due order, each through its owner's onTimer handler. The view,
 * services, monitor, settings and spawner fakes record what the manager does and answer from
 * fields the test sets. FakeManager connects them to a CManagerFrame. It sends the frame's own
 * timer ids to the frame and the two dialog timer sets to the shutdown dialog's countdown and wait
 * parts.
 */
#include "fake_host.h"

#include <algorithm>

#include "tools/manager/core/button_table.h"
#include "tools/manager/core/manager_texts.h"

namespace qn::manager::test {

// ---- Virtual time ---------------------------------------------------------------

bool VirtualClock::FireNext(int64_t until) {
  // Picks the earliest timer due by `until`; ties go to the lower order, so of two timers due at
  // once the one set first fires first.
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->due <= until && (next == timers_.end() || std::tie(it->due, it->order) < std::tie(next->due, next->order)))
      next = it;
  if (next == timers_.end()) return false;
  now_ = next->due;
  // Rescheduled before the handler runs. The new order puts it behind any other timer due at the
  // same moment on the next round.
  next->due += next->period;
  next->order = ++sequence_;
  // Owner and id are copied first, because the handler may erase this entry and leave `next`
  // dangling.
  FakeTimers* owner = next->owner;
  const int id = next->id;
  // The handler may set or kill timers, this one included.
  if (owner->onTimer) owner->onTimer(id);
  return true;
}

void VirtualClock::Advance(int64_t ms) {
  const int64_t target = now_ + ms;
  // Fires one timer per turn until none is due by the target, then sets the clock to the target
  // even if nothing fired.
  while (FireNext(target)) {
  }
  now_ = target;
}

bool VirtualClock::AdvanceUntil(const std::function<bool()>& done, int64_t limit) {
  const int64_t target = now_ + limit;
  while (!done()) {
    if (!FireNext(target)) {
      now_ = target;
      // When the limit is reached, the clock stands at the limit and the answer is one last check
      // of `done`. On success the clock stays at the firing that made `done` true.
      return done();
    }
  }
  return true;
}

void FakeTimers::SetTimer(int id, int milliseconds) {
  // Setting an id again replaces its timer: the period restarts from now and it gets a new order.
  KillTimer(id);
  clock_.timers_.push_back({this, id, milliseconds, clock_.now_ + milliseconds, ++clock_.sequence_});
}

void FakeTimers::KillTimer(int id) {
  auto& timers = clock_.timers_;
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [this, id](const VirtualClock::Entry& e) { return e.owner == this && e.id == id; }),
               timers.end());
}

bool FakeTimers::IsActive(int id) const { return Period(id) != 0; }

int FakeTimers::Period(int id) const {
  for (const auto& e : clock_.timers_)
    if (e.owner == this && e.id == id) return e.period;
  return 0;
}

// ---- View -------------------------------------------------------------------------

void FakeView::SetTitle(const std::string& text) {
  title = text;
  log_.push_back("title " + text);
}

void FakeView::SetStartStopLook(StartStopLook newLook) {
  look = newLook;
  log_.push_back(std::string("look ") + (look == StartStopLook::Running        ? "running"
                                         : look == StartStopLook::Transitional ? "transitional"
                                                                               : "stopped"));
}

void FakeView::MessageBox(const std::string& text, Icon) {
  boxes.push_back(text);
  log_.push_back("box " + text);
}

// With no handler set the dialog counts as cancelled.
bool FakeView::RunShutdownDialog() { return shutdownDialog && shutdownDialog(*shutdown); }

std::optional<std::string> FakeView::AskClientProgram(const std::string&) {
  ++clientAsked;
  return clientChoice;
}

bool FakeView::Enabled(int command) const {
  auto found = enabled_.find(command);
  return found != enabled_.end() && found->second;
}

// ---- Services and the Monitor object ------------------------------------------------

uint32_t FakeServices::GetServiceState(const std::string& name) {
  auto found = states.find(name);
  return found == states.end() ? kStateUnknown : found->second;
}

bool FakeServices::StartService(const std::string& name) {
  log_.push_back("start " + name);
  if (onStart) {
    onStart(name);
  } else {
    states[name] = kStateRunning;
    // Without onStart, starting the guardian also starts a stopped server when
    // guardianStartsServer is set.
    if (name == texts::kGuardianService && guardianStartsServer && states[texts::kServerService] == kStateStopped)
      states[texts::kServerService] = kStateRunning;
  }
  // The answer comes from the state, so an onStart handler can make a start fail by leaving the
  // state alone.
  return GetServiceState(name) == kStateRunning;
}

bool FakeServices::StopService(const std::string& name) {
  log_.push_back("stop " + name);
  states[name] = kStateStopped;
  return true;
}

namespace {

class FakeMonitor : public IMonitor {
 public:
  explicit FakeMonitor(MonitorState& state) : state_(state) {}
  bool SendGlobalMsgToAll(const std::string& text, int16_t style) override {
    state_.broadcasts.push_back(text);
    // The broadcast is recorded for every style, but it succeeds only for style 0.
    return style == 0;
  }
  bool AllowNewConnections(bool allow) override {
    state_.allows.push_back(allow);
    return !state_.allowFails;
  }
  std::optional<int32_t> GetNbrConnections() override { return state_.connections; }

 private:
  MonitorState& state_;
};

}  // namespace

std::unique_ptr<IMonitor> FakeMonitors::Create() {
  // Gives null when the test makes creation fail. `created` counts only the monitors handed out.
  if (!state.creatable) return nullptr;
  ++state.created;
  return std::make_unique<FakeMonitor>(state);
}

// ---- Settings and programs -----------------------------------------------------

uint32_t FakeSettings::ReadDword(const std::string& section, const std::string& name, uint32_t def) {
  // Keys join section and name with a backslash, "General\\Timeout"; a missing key gives the
  // default.
  auto found = dwords.find(section + "\\" + name);
  return found == dwords.end() ? def : found->second;
}

void FakeSettings::WriteDword(const std::string& section, const std::string& name, uint32_t value) {
  ++writes;
  dwords[section + "\\" + name] = value;
}

std::string FakeSettings::ReadString(const std::string& section, const std::string& name, const std::string& def) {
  auto found = strings.find(section + "\\" + name);
  return found == strings.end() ? def : found->second;
}

void FakeSettings::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  ++writes;
  strings[section + "\\" + name] = value;
}

int FakeSpawner::Spawn(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<std::string> call{program};
  call.insert(call.end(), argv.begin(), argv.end());
  // Every call is recorded, even when `error` makes it fail.
  started.push_back(call);
  return error;
}

// ---- A whole manager ------------------------------------------------------------------

FakeManager::FakeManager() {
  // Both services begin stopped. Each button's program exists in the executable directory and its
  // data file is present with empty content.
  services.states = {{texts::kServerService, kStateStopped}, {texts::kGuardianService, kStateStopped}};
  for (const ButtonEntry& button : Buttons()) {
    if (button.program != nullptr) files.programs.insert(std::string(kExeDir) + "/" + button.program);
    if (button.dataFile != nullptr) files.content[std::string(kProgramDir) + "/" + button.dataFile];
  }
}

ManagerHost FakeManager::Host() {
  return {.view = &view, .timers = &timers, .services = &services, .monitors = &monitors, .settings = &settings,
          .files = &files, .spawner = &spawner, .programDir = kProgramDir, .executableDir = kExeDir,
          .searchPath = "/usr/local/bin::/usr/bin"};
}

CManagerFrame& FakeManager::Create() {
  frame = std::make_unique<CManagerFrame>(
      Host(), CManagerFrame::DialogViews{&countdownView, &countdownTimers, &waitView, &waitTimers});
  // Timers go to the frame; countdown and wait timers go to the matching parts of the shutdown
  // dialog.
  timers.onTimer = [this](int id) { frame->OnTimer(id); };
  countdownTimers.onTimer = [this](int id) { frame->ShutdownDlg().Countdown().OnTimer(id); };
  waitTimers.onTimer = [this](int id) { frame->ShutdownDlg().Wait().OnTimer(id); };
  // Set before OnCreate, so RunShutdownDialog has its dialog from the frame's first step on.
  view.shutdown = &frame->ShutdownDlg();
  frame->OnCreate();
  return *frame;
}

void FakeManager::Shutdown(int choice, int minutes) {
  // The handler fills in the dialog as a user would for `choice` and runs only when the frame asks
  // the view for the shutdown dialog.
  view.shutdownDialog = [choice, minutes](CShutdownDlg& dialog) {
    dialog.m_nChoice = choice;
    switch (choice) {
      case kChoiceNow: dialog.OnNow(); break;
      case kChoiceIn:
        dialog.m_strMinutes = std::to_string(minutes);
        dialog.OnMinutesChanged();
        break;
      case kChoiceLogoff: dialog.OnLogoff(); break;
    }
    return !dialog.Validate();
  };
  // The start/stop command is what opens the shutdown dialog through the view.
  frame->OnCommand(kCmdStartStop);
}

}  // namespace qn::manager::test
