// Version identity of the runtime library, readable from outside the process
// (e.g. by tools that inspect the DLL's resources or strings).
const char hvn_runtime_version_string[] = "Halvorn Runtime 2.21.11";
