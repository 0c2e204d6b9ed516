/*
 * Installs a Qt message handler that joins non-fatal messages into g_held with "; ", and on a
 * fatal one prints the held text, or the fatal message when none is held, as one line and exits
 * with 1.
 */
#include "tools/manager/qt/startup_messages.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qn::manager {

namespace {

std::string g_held;

void Hold(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    g_held += (g_held.empty() ? "" : "; ") + message.toStdString();
    return;
  }
  std::string why = g_held.empty() ? message.toStdString() : g_held;
  for (char& c : why)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "qnman32: cannot open a window: %s\n", why.c_str());
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace

void HoldStartupMessages() { qInstallMessageHandler(Hold); }

void ReleaseStartupMessages() {
  qInstallMessageHandler(nullptr);
  if (!g_held.empty()) std::fprintf(stderr, "%s\n", g_held.c_str());
  g_held.clear();
}

}  // namespace qn::manager
