// Whether a program may work on the installation of $QN_ROOT. Every program
// but the installing ones asks first, so that a mistyped QN_ROOT is said
// instead of becoming a new, empty installation.
#pragma once
#include <string>

namespace qn::installation {

// False, having said so on standard error ("<program>: the installation
// folder <root> (QN_ROOT) does not exist."), when $QN_ROOT names no folder;
// nothing is created then. A registry file that is there but cannot be read
// is named with the reason on standard error; the program goes on (the
// registry then reads as empty or as closed).
bool Check(const std::string& program);

}  // namespace qn::installation
