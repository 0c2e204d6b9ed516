// qnman32: the server manager. No command-line options.
#include "platform/installation_check.h"
#include "tools/manager/qt/manager_app.h"

int main(int argc, char** argv) {
  if (!qn::installation::Check("qnman32")) return 1;
  return qn::manager::RunManager(argc, argv);
}
