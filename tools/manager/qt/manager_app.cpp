/*
 * Runs the manager: holds Qt's start-up messages until the QApplication exists, claims the
 * single-copy guard, and ends early when another copy took the request or none could be reached. A
 * first copy listens for later ones before the window exists, so the activate callback reaches the
 * window through the shown pointer, which stays null until then.
 */
#include "tools/manager/qt/manager_app.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "common/event_log_source.h"
#include "platform/paths.h"
#include "tools/manager/core/local_host.h"
#include "tools/manager/core/manager_texts.h"
#include "tools/manager/qt/manager_window.h"
#include "tools/manager/qt/single_instance.h"
#include "tools/shared/startup_messages.h"

namespace qn::manager {

int RunManager(int& argc, char** argv, std::function<void()> onFirstPaint) {
  qn::tools::HoldStartupMessages("qnman32");
  QApplication app(argc, argv);
  qn::tools::ReleaseStartupMessages();
  app.setApplicationName("qnman32");
  // Later copies are answered from the start; the window comes forward
  // once it exists.
  CManagerWindow* shown = nullptr;
  CSingleInstance instance(QString::fromLocal8Bit(qn::paths::RunDir().c_str()));
  const CSingleInstance::Outcome outcome = instance.Claim();
  if (outcome == CSingleInstance::Outcome::Activated) return 0;
  if (outcome == CSingleInstance::Outcome::Unreachable) {
    std::fprintf(stderr, "qnman32: %s This copy ends.\n", instance.Problem().toLocal8Bit().constData());
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(texts::kBaseTitle), instance.Problem(), QMessageBox::Ok);
    box.exec();
    return 1;
  }
  // Only a First copy listens; an Unguarded one runs without listening, and a failed Listen shows
  // a notice while the window still opens.
  if (outcome == CSingleInstance::Outcome::First && !instance.Listen([&shown] {
        if (shown != nullptr) shown->Activate();
      })) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(texts::kBaseTitle),
                    QString::fromUtf8(texts::kRegisterMessageFailed), QMessageBox::Ok);
    box.exec();
  }

  // The source has nothing to report; a missing message file changes nothing.
  bool sourceOpen = false;
  CEventLogSource source(kManagerEventSource, static_cast<int>(texts::kEventSourceFlag), sourceOpen);

  LocalManager local;
  CManagerWindow window(local.Host());
  window.onFirstPaint = std::move(onFirstPaint);
  // Set before show, so requests from here on raise the window.
  shown = &window;
  window.show();
  return app.exec();
}

}  // namespace qn::manager
