// Version identity of the runtime library, readable from outside the process
// (e.g. by tools that inspect the DLL's resources or strings).
#include "hvn_version.h"

const char hvn_runtime_version_string[] = "Halvorn Runtime " HVN_VERSION_STRING;
