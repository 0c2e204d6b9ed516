// qnconfig: edits the SMTP gateway's, the advertisements' and the WIP
// server's settings in the registry of $QN_ROOT, which the server reads when
// it starts. No command-line options.
#include <QApplication>

#include "platform/installation_check.h"
#include "tools/config/core/config_texts.h"
#include "tools/config/core/registry_settings.h"
#include "tools/config/qt/config_window.h"
#include "tools/shared/startup_messages.h"

namespace {

class CConfigApp {
 public:
  CConfigApp(int& argc, char** argv) : app_(argc, argv) {
    qn::tools::ReleaseStartupMessages();
    app_.setApplicationName(QString::fromUtf8(qn::config::texts::kSheetCaption));
  }
  // Runs the sheet modally; the program ends when it closes.
  bool InitInstance() {
    qn::config::RegistrySettings settings;
    qn::config::ConfigSheetWindow sheet(settings);
    sheet.exec();
    return false;
  }

 private:
  QApplication app_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!qn::installation::Check("qnconfig")) return 1;
  qn::tools::HoldStartupMessages("qnconfig");
  CConfigApp theApp(argc, argv);
  theApp.InitInstance();
  return 0;
}
