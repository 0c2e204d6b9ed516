/*
 * A Qt message handler collects non-fatal messages in g_held, joined by "; "; a fatal one becomes
 * a single line prefixed with the name given to HoldStartupMessages, then exit code 1.
 * ReleaseStartupMessages restores Qt's default handler and prints what was held.
 */
#include "tools/shared/startup_messages.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qn::tools {

namespace {

const char* g_program = "";
std::string g_held;

void Hold(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    g_held += (g_held.empty() ? "" : "; ") + message.toStdString();
    return;
  }
  std::string why = g_held.empty() ? message.toStdString() : g_held;
  for (char& c : why)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s: cannot open a window: %s\n", g_program, why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void HoldStartupMessages(const char* program) {
  g_program = program;
  qInstallMessageHandler(Hold);
}

void ReleaseStartupMessages() {
  qInstallMessageHandler(nullptr);
  if (!g_held.empty()) std::fprintf(stderr, "%s\n", g_held.c_str());
  g_held.clear();
}

}  // namespace qn::tools
