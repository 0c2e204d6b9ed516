// Without a display Qt ends the process from inside its start-up. Until the
// application exists its messages are held, and a fatal one becomes the
// program's one line ("qnman32: cannot open a window: " and the messages
// before it, which say why) and exit code 1 instead of an abort.
#pragma once

namespace qn::manager {

// Before the QApplication.
void HoldStartupMessages();
// Once the QApplication exists: the held messages go to standard error and
// Qt's own handling returns.
void ReleaseStartupMessages();

}  // namespace qn::manager
