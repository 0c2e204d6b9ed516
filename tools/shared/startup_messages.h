// Without a display Qt ends the process from inside its start-up. Until the
// application exists its messages are held, and a fatal one becomes the
// program's one line ("<program>: cannot open a window: " and the messages
// before it, which say why) and exit code 1 instead of an abort.
#pragma once

namespace qn::tools {

// Before the QApplication; `program` names the line.
void HoldStartupMessages(const char* program);
// Once the QApplication exists: the held messages go to standard error and
// Qt's own handling returns.
void ReleaseStartupMessages();

}  // namespace qn::tools
