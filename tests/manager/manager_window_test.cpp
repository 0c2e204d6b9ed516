// The manager's window and dialogs on Qt's offscreen platform, on fakes:
// titles and bitmaps per state, the tip after a second's rest, the
// shutdown dialog's keyboard paths, the modeless dialogs, one copy per
// installation. Each test leaves PNG captures in build/captures to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <future>

#include "fake_host.h"
#include "support/offscreen_qt.h"
#include "support/scoped_root.h"
#include "tools/manager/core/manager_texts.h"
#include "tools/manager/qt/animation_wnd.h"
#include "tools/manager/qt/images.h"
#include "tools/manager/qt/manager_window.h"
#include "tools/manager/qt/single_instance.h"
#include "tools/manager/qt/status_dialog.h"
#include "tools/manager/qt/tip_button.h"
#include "tools/manager/qt/tip_window.h"

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace qn::manager::test {
namespace {

using namespace texts;

// Returns the shared offscreen QApplication; every test calls it before making widgets.
QApplication& App() { return qn::test::OffscreenApp(); }

// Converts UTF-8 literals, such as the shared texts, to QString.
QString Q(const char* text) { return QString::fromUtf8(text); }

// Prefixes "manager-" to the capture's name.
void Capture(QWidget& widget, const QString& name) {
  qn::test::Capture(widget, ("manager-" + name).toUtf8().constData());
}

// Runs the event loop for `ms` milliseconds of real time.
void Spin(int ms) {
  // Each processEvents call handles events for at most 10 ms, so the loop returns within about
  // that much of `ms`.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Processes events until `done` holds; returns false once `ms` (default 10 s) has passed without
// it.
bool SpinUntil(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Gives the server and the guardian the same state, builds the window on the fakes' host and waits
// until it is exposed, so grabs and focus work.
struct Window {
  explicit Window(uint32_t serverState = kStateStopped) {
    App();
    m.services.states[kServerService] = serverState;
    m.services.states[kGuardianService] = serverState;
    window = std::make_unique<CManagerWindow>(m.Host());
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // Grabs the whole window again on each call, so every read reflects the current paint.
  QRgb Pixel(int x, int y) { return window->grab().toImage().pixel(x, y); }
  FakeManager m;
  std::unique_ptr<CManagerWindow> window;
};

TEST(ManagerWindow, EachStateHasItsTitleAndBitmapsAndEveryButtonItsPlace) {
  for (uint32_t state : {kStateStopped, kStateRunning}) {
    Window w(state);
    CManagerWindow& window = *w.window;
    const bool running = state == kStateRunning;
    EXPECT_EQ(window.windowTitle(), Q(kBaseTitle) + Q(running ? kRunningSuffix : kStoppedSuffix));
    // The window's geometry is the client area, so its size equals kClientWidth by kClientHeight.
    EXPECT_EQ(window.geometry().size(), QSize(kClientWidth, kClientHeight));
    for (const ButtonEntry& entry : Buttons()) {
      CTipButton* button = window.Button(entry.command);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->geometry(), QRect(entry.x, entry.y, entry.width, entry.height)) << entry.command;
      // Each button's object name is its command number as text.
      EXPECT_EQ(button->objectName(), QString::number(entry.command));
    }
    EXPECT_EQ(window.Button(kCmdMonitor)->isEnabled(), running);
    EXPECT_EQ(window.Button(kCmdCompact)->isEnabled(), !running);
    EXPECT_EQ(window.Animation().Running(), running);
    // The pixels at (305, 7) and (355, 57) lie just inside this 52-pixel square. Dark gray at the
    // top-left and white at the bottom-right give its sunken border.
    EXPECT_EQ(window.Animation().geometry(), QRect(304, 6, 52, 52));
    // The background, the animation's sunken border, the raised button.
    EXPECT_EQ(w.Pixel(300, 64), qRgb(192, 192, 192));
    EXPECT_EQ(w.Pixel(305, 7), qRgb(128, 128, 128));
    EXPECT_EQ(w.Pixel(355, 57), qRgb(255, 255, 255));
    EXPECT_EQ(w.Pixel(2, 2), qRgb(255, 255, 255));
    EXPECT_EQ(w.Pixel(31, 31), qRgb(0, 0, 0));
    // The start/stop button's lamp: red stopped, green running.
    const QColor lamp = QColor(w.Pixel(running ? 17 : 17, running ? 23 : 10));
    // The lamp counts as lit when its red channel (stopped) or green channel (running) exceeds
    // 150.
    EXPECT_GT(running ? lamp.green() : lamp.red(), 150) << lamp.name().toStdString();
    Capture(window, running ? "running" : "stopped");
  }
}

TEST(ManagerWindow, EveryBitmapIsBuiltInAndTheAnimationTurnsAndRests) {
  App();
  // A contact sheet of 20 columns 34 px wide and 4 rows 64 px high; each button gets a column
  // holding at most its first four faces.
  QImage sheet(20 * 34, 4 * 64, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  int column = 0;
  for (const ButtonEntry& entry : Buttons()) {
    QStringList names;
    const QString image = Q(entry.image);
    for (const char* face : {"-up", "-pressed", "-disabled"}) {
      // Start/stop has three looks with three faces each, so nine bitmaps. Other buttons have up
      // and pressed faces, plus disabled only when hasDisabledImage is set.
      if (entry.command == kCmdStartStop) {
        names << image + "-stopped" + face << image + "-running" + face << image + "-transitional" + face;
      } else if (entry.hasDisabledImage || QString(face) != "-disabled") {
        names << image + face;
      }
    }
    int row = 0;
    for (const QString& name : names) {
      const QImage bitmap = LoadBitmap(name);
      ASSERT_FALSE(bitmap.isNull()) << name.toStdString();
      EXPECT_EQ(bitmap.size(), QSize(entry.width, entry.height)) << name.toStdString();
      if (row < 4) painter.drawImage(column * 34, row * 64, bitmap);
      ++row;
    }
    ++column;
  }
  painter.end();
  // Saved to the captures directory beside QN_BIN_DIR's parent.
  sheet.save(QString::fromUtf8(QN_BIN_DIR) + "/../captures/manager-bitmaps.png");
  EXPECT_TRUE(LoadBitmap("nothing").isNull());
  // arg(frame, 2, 10, '0') pads to two digits, so frame 7 is loaded as "frame07"; every frame is
  // 48x48.
  for (int frame = 1; frame <= kAnimationFrames; ++frame)
    EXPECT_EQ(LoadBitmap(QString("frame%1").arg(frame, 2, 10, QChar('0'))).size(), QSize(48, 48));
  EXPECT_FALSE(ProgramIcon().isNull());

  QWidget parent;
  CAnimationWnd animation(QRect(0, 0, 52, 52), &parent, kAnimationId);
  animation.LoadFrames(1, kAnimationFrames, kAnimationIntervalMs);
  animation.Stop();  // on a stopped animation: frame 1, no timer
  EXPECT_EQ(animation.CurrentFrame(), 1);
  EXPECT_FALSE(animation.Running());
  // The frame-1 image is kept to show that Stop returns to exactly this picture.
  const QImage rest = animation.grab().toImage();
  animation.Start();
  EXPECT_TRUE(SpinUntil([&] { return animation.CurrentFrame() >= 3; }));
  EXPECT_NE(animation.grab().toImage(), rest);
  Capture(animation, "animation-turning");
  animation.Stop();
  EXPECT_EQ(animation.CurrentFrame(), 1);
  EXPECT_EQ(animation.grab().toImage(), rest);
  // 400 ms after Stop the frame is still 1, so no timer is left advancing it.
  Spin(400);
  EXPECT_EQ(animation.CurrentFrame(), 1);
}

TEST(ManagerWindow, ATipShowsAfterASecondsRestAndGoesWithTheNextButton) {
  Window w;
  CManagerWindow& window = *w.window;
  window.activateWindow();
  CTipButton* monitor = window.Button(kCmdAdmin);
  CTipButton* cam = window.Button(kCmdCam);
  // Moving the pointer onto a button arms it and gives it focus.
  QTest::mouseMove(monitor, QPoint(10, 12));
  EXPECT_TRUE(monitor->Armed());
  EXPECT_TRUE(monitor->hasFocus());
  // At 700 ms the tip is still hidden; it must then appear within 3 s.
  Spin(700);
  EXPECT_FALSE(window.Tip().isVisible());
  EXPECT_TRUE(SpinUntil([&] { return window.Tip().isVisible(); }, 3000));
  EXPECT_EQ(window.Tip().Text(), Q(kTipAdmin));
  const QPoint pointer = monitor->mapToGlobal(QPoint(10, 12));
  // The tip sits 5 px right of the pointer and 10 px below the point 30 px down the button.
  EXPECT_EQ(window.Tip().geometry().topLeft(), QPoint(pointer.x() + 5, monitor->mapToGlobal(QPoint(0, 30)).y() + 10));
  const QFontMetrics metrics(CTipWnd::TipFont());
  // The tip's width is the text's bounding width in the tip font plus 12.
  EXPECT_EQ(window.Tip().width(), metrics.boundingRect(Q(kTipAdmin)).width() + 12);
  Capture(window.Tip(), "tip");
  // A black border at the corner and a pale yellow fill inside it.
  EXPECT_EQ(window.Tip().grab().toImage().pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_EQ(window.Tip().grab().toImage().pixel(3, 2), qRgb(255, 255, 128));

  // Moving to another button hides the tip and disarms the first button.
  QTest::mouseMove(cam, QPoint(5, 5));
  EXPECT_FALSE(window.Tip().isVisible());
  EXPECT_FALSE(monitor->Armed());
  // Leaving before the second is up shows nothing.
  QTest::mouseMove(&window, QPoint(300, 64));
  QEvent leave(QEvent::Leave);
  // The Leave event is sent straight to the button, ending its rest before the second is up.
  // Spinning 1300 ms then shows that no tip follows.
  QApplication::sendEvent(cam, &leave);
  Spin(1300);
  EXPECT_FALSE(window.Tip().isVisible());
}

// Answers dialogs as they open: `steps` run one after another, each once
// the next modal dialog (or box) is up.
struct Script {
  // Steps are consumed in order, one per non-box modal dialog; `next` counts how many have run.
  std::vector<std::function<void(QDialog&)>> steps;
  size_t next = 0;
  std::vector<QString> boxes;
  void Attach(CManagerWindow& window) {
    // The window calls beforeModal just before a modal dialog runs. Message boxes are recorded and
    // clicked OK without using a step; any other dialog gets the next step.
    window.beforeModal = [this](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes.push_back(box->text());
        // The click is queued as a zero-delay timer, so it happens inside the box's own modal loop
        // rather than before it starts.
        QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        return;
      }
      if (next < steps.size()) {
        auto step = steps[next++];
        // The step is copied out before queueing. The dialog as context object means the queued
        // call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, &dialog, [step, &dialog] {
          step(dialog);
          // A step that failed must not leave its dialog waiting for good.
          if (::testing::Test::HasFatalFailure() && dialog.isVisible()) dialog.reject();
        });
      }
    };
  }
};

template <class T>
T* Child(QDialog& dialog, const char* name) {
  // Finds the child by object name; EXPECT rather than ASSERT lets the helper return a value.
  T* child = dialog.findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

TEST(ManagerWindow, TheShutdownDialogsKeyboardPathsAndItsCountdown) {
  Window w(kStateRunning);
  Script script;
  bool checked = false;
  script.steps.push_back([&](QDialog& dialog) {
    // Waits until the dialog is the active window so key clicks reach it.
    ASSERT_TRUE(SpinUntil([&dialog] { return QApplication::activeWindow() == &dialog; }));
    Capture(dialog, "dialog-143");
    EXPECT_EQ(dialog.windowTitle(), Q(kShutdownCaption));
    auto* now = Child<QRadioButton>(dialog, "1000");
    auto* in = Child<QRadioButton>(dialog, "1001");
    auto* minutes = Child<QLineEdit>(dialog, "1003");
    auto* message = Child<QPlainTextEdit>(dialog, "1004");
    EXPECT_TRUE(now->isChecked());
    EXPECT_TRUE(now->hasFocus());
    EXPECT_EQ(message->toPlainText(), Q(kMessageInitial));
    // An arrow key moves to "In": the minutes edit takes the focus with
    // its number selected.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    SpinUntil([&] { return minutes->hasFocus() && minutes->hasSelectedText(); }, 2000);
    EXPECT_TRUE(in->isChecked());
    EXPECT_TRUE(minutes->hasFocus());
    EXPECT_EQ(minutes->selectedText(), "60");
    EXPECT_EQ(message->toPlainText(),
              "Broadcase message from the Administrator: The Quillnet Server will shut down in 60 minutes.");
    // "0" replaces the selected 60 and is out of range, and the label switches to the plural form.
    QTest::keyClicks(minutes, "0");  // replaces the selection: out of range
    EXPECT_EQ(Child<QLabel>(dialog, "1005")->text(), Q(kMinutesLabel));
    // Return presses OK; the range box opens, Script records and answers it, and the dialog stays
    // up.
    QTest::keyClick(minutes, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());  // refused; the box was answered
    ASSERT_TRUE(SpinUntil([&] { return minutes->hasFocus(); }, 3000));
    minutes->selectAll();
    // Typing 1 gives the singular label and a one-minute message.
    QTest::keyClicks(minutes, "1");
    EXPECT_EQ(Child<QLabel>(dialog, "1005")->text(), Q(kMinuteLabel));
    EXPECT_EQ(message->toPlainText(),
              "Broadcase message from the Administrator: The Quillnet Server will shut down in 1 minute.");
    // Tab order: minutes, message, OK, Cancel, back to the choice.
    for (const char* next : {"1004", "1", "2", "1001"}) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_NE(QApplication::focusWidget(), nullptr);
      EXPECT_EQ(QApplication::focusWidget()->objectName(), next);
    }
    Capture(dialog, "dialog-143-in-1-minute");
    checked = true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // OK is the default
  });
  script.Attach(*w.window);
  // With the server running, the command opens the shutdown dialog and returns only after the
  // script closes it.
  w.window->Logic().OnCommand(kCmdStartStop);
  EXPECT_TRUE(checked);
  // Exactly one box appeared during the dialog, the minutes-range message.
  EXPECT_EQ(script.boxes, std::vector<QString>{Q(kMinutesRange)});
  CStatusDialog& countdown = w.window->CountdownDialog();
  EXPECT_TRUE(countdown.isVisible());
  EXPECT_EQ(countdown.objectName(), "136");
  // A one-minute shutdown first shows 00:59, then 00:58 after about a real second.
  EXPECT_EQ(countdown.Text(), "in 00:59 minutes");
  EXPECT_TRUE(SpinUntil([&] { return countdown.Text() == "in 00:58 minutes"; }, 5000));
  Capture(countdown, "dialog-136");
  // The countdown turns off new connections once; Escape cancels it, turns them back on and kills
  // the countdown timer.
  EXPECT_EQ(w.m.monitors.state.allows, std::vector<bool>{false});
  QTest::keyClick(&countdown, Qt::Key_Escape);  // Cancel
  EXPECT_FALSE(countdown.isVisible());
  EXPECT_EQ(w.m.monitors.state.allows, (std::vector<bool>{false, true}));
  EXPECT_FALSE(w.window->CountdownDialog().Timers().IsActive(kCountdownTimer));
}

TEST(ManagerWindow, EscapeCancelsAndWithoutTheMonitorTheLogoffChoiceIsOff) {
  Window w(kStateRunning);
  // Two connections remain, which is what the wait dialog must report.
  w.m.monitors.state.connections = 2;
  Script script;
  script.steps.push_back([](QDialog& dialog) {
    // Picking the logoff choice (1002) switches the message to kMessageLogoff.
    Child<QRadioButton>(dialog, "1002")->click();
    EXPECT_EQ(Child<QPlainTextEdit>(dialog, "1004")->toPlainText(), Q(kMessageLogoff));
    // Escape cancels, so no Monitor call is made, as checked after the first command.
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  script.steps.push_back([](QDialog& dialog) {
    EXPECT_TRUE(Child<QRadioButton>(dialog, "1002")->isChecked());  // the values stay between runs
    // OK with the logoff choice still selected goes on to the wait dialog showing the connected
    // users.
    Child<QPushButton>(dialog, "1")->click();
  });
  script.steps.push_back([](QDialog& dialog) {
    EXPECT_FALSE(Child<QRadioButton>(dialog, "1002")->isEnabled());
    EXPECT_FALSE(Child<QPlainTextEdit>(dialog, "1004")->isEnabled());
    Capture(dialog, "dialog-143-without-monitor");
    Child<QPushButton>(dialog, "2")->click();
  });
  script.Attach(*w.window);
  w.window->Logic().OnCommand(kCmdStartStop);
  EXPECT_TRUE(w.m.monitors.state.allows.empty());
  w.window->Logic().OnCommand(kCmdStartStop);
  CStatusDialog& wait = w.window->WaitDialog();
  EXPECT_TRUE(wait.isVisible());
  EXPECT_EQ(wait.objectName(), "144");
  EXPECT_EQ(wait.Text(), "2 users still connected.");
  Capture(wait, "dialog-144");
  // Closes the wait dialog before the next run.
  wait.reject();
  // Without monitor access, the third run finds the logoff choice and the message disabled.
  w.m.monitors.state.creatable = false;
  w.window->Logic().SetNoMonitorAccess();
  w.window->Logic().OnCommand(kCmdStartStop);
  // All three steps ran, one per command.
  EXPECT_EQ(script.next, 3u);
}

TEST(ManagerWindow, OneCopyPerInstallationActivatesTheFirstEvenMinimised) {
  Window w;
  qn::test::ScopedRoot root;
  const QString runDir = QString::fromStdString((root.path() / "run" / "quillnet").string());
  CSingleInstance first(runDir);
  // The first copy claims the run directory and listens for later copies.
  ASSERT_EQ(first.Claim(), CSingleInstance::Outcome::First);
  int activations = 0;
  ASSERT_TRUE(first.Listen([&] {
    ++activations;
    w.window->Activate();
  }));
  w.window->showMinimized();
  // The later copy waits for the first's answer: it claims on a thread of
  // its own while this one serves.
  auto second = std::async(std::launch::async, [runDir] { return CSingleInstance(runDir).Claim(); });
  // Waits up to 60 s for the second copy's claim to return while this thread serves its request.
  EXPECT_TRUE(SpinUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  EXPECT_EQ(second.get(), CSingleInstance::Outcome::Activated);
  EXPECT_TRUE(SpinUntil([&] { return activations == 1; }));
  // The activation callback restores the minimised window.
  EXPECT_FALSE(w.window->windowState() & Qt::WindowMinimized);

  // A lock left by a copy that was killed: its process is gone.
  CSingleInstance stale(QString::fromStdString((root.path() / "stale").string()));
  // The lock records pid 999999, the program name and this host. With no such process, Claim takes
  // the lock over and reports First.
  QDir().mkpath(QString::fromStdString((root.path() / "stale").string()));
  std::ofstream(stale.LockPath().toStdString()) << "999999\nqnman32\n" << QSysInfo::machineHostName().toStdString()
                                                << "\n";
  EXPECT_EQ(stale.Claim(), CSingleInstance::Outcome::First);
  // A run directory that cannot be made: no guard, the program goes on.
  std::ofstream(root.path() / "file") << "x";
  CSingleInstance unguarded(QString::fromStdString((root.path() / "file" / "run").string()));
  EXPECT_EQ(unguarded.Claim(), CSingleInstance::Outcome::Unguarded);
  EXPECT_FALSE(unguarded.Listen([] {}));
}

TEST(ManagerWindow, AMoveIsRememberedAndTheClientProgramIsAskedFor) {
  Window w;
  // Moves the window by (40, 30). The saved Left and Top must equal the client area's top-left
  // after both are written.
  w.window->move(w.window->pos() + QPoint(40, 30));
  const QPoint client = w.window->geometry().topLeft();
  EXPECT_TRUE(SpinUntil([&] { return w.m.settings.writes >= 2; }, 3000));
  EXPECT_EQ(static_cast<int>(w.m.settings.dwords["Manager\\Left"]), client.x());
  EXPECT_EQ(static_cast<int>(w.m.settings.dwords["Manager\\Top"]), client.y());

  Script script;
  // With no client installed, the connector command asks through the "open" dialog. Rejecting it
  // starts nothing.
  script.steps.push_back([](QDialog& dialog) {
    Capture(dialog, "open-client");
    EXPECT_EQ(dialog.objectName(), "open");
    dialog.reject();
  });
  script.Attach(*w.window);
  w.window->Logic().OnCommand(kCmdConnector);
  EXPECT_EQ(script.next, 1u);
  EXPECT_TRUE(w.m.spawner.started.empty());
  // Closing the window hides it.
  w.window->close();
  EXPECT_FALSE(w.window->isVisible());
}

}  // namespace
}  // namespace qn::manager::test
