#!/usr/bin/env python3
# What the OpenXR loader and the plug-ins see of the runtime library, read
# from the linked image with objdump and compared with the recorded lists
# beside this script: the exported names, the DLLs it imports (no MinGW
# runtime DLL may appear: the user's machine has none), the DLL
# characteristics (ASLR, NX) and the runtime manifest that names the library.
# A change of linker or of link flags that alters any of them fails here.
#   runtime_image_check.py OBJDUMP DLL MANIFEST EXPECTED_DIR
# With HVN_RECORD_IMAGE=1 it writes the lists instead of comparing.
import json
import os
import re
import subprocess
import sys

objdump, dll, manifest, expected_dir = sys.argv[1:5]
dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout


def export_names(text):
    # The name table follows "[Ordinal/Name Pointer] Table", one line per
    # name: "\t[   n] +base[ n+1]  hint name".
    m = re.search(r"\[Ordinal/Name Pointer\] Table[^\n]*\n(.*?)(?:\n\s*\n|\Z)", text, re.S)
    if not m:
        raise SystemExit("%s: no export name table" % dll)
    names = re.findall(r"^\s*\[\s*\d+\]\s+\+base\[\s*\d+\]\s+[0-9a-fA-F]+\s+(\S+)\s*$", m.group(1), re.M)
    if not names:
        raise SystemExit("%s: the export name table is empty" % dll)
    return sorted(names)


def imported_dlls(text):
    return sorted({n.lower() for n in re.findall(r"^\s*DLL Name:\s+(\S+)", text, re.M)})


def characteristics(text):
    m = re.search(r"^DllCharacteristics\s+([0-9a-fA-F]+)", text, re.M)
    if not m:
        raise SystemExit("%s: no DllCharacteristics" % dll)
    flags = int(m.group(1), 16)
    known = {0x20: "HIGH_ENTROPY_VA", 0x40: "DYNAMIC_BASE", 0x100: "NX_COMPAT", 0x400: "NO_SEH",
             0x4000: "GUARD_CF", 0x8000: "TERMINAL_SERVER_AWARE"}
    return sorted(name for bit, name in known.items() if flags & bit)


got = {
    "exports": export_names(dump),
    "imports": imported_dlls(dump),
    "characteristics": characteristics(dump),
}

with open(manifest) as f:
    runtime = json.load(f).get("runtime", {})
library = runtime.get("library_path", "")
problems = []
if os.path.basename(library.replace("\\", "/")) != os.path.basename(dll):
    problems.append("the manifest names %r, not %s" % (library, os.path.basename(dll)))
if os.path.dirname(os.path.abspath(manifest)) != os.path.dirname(os.path.abspath(dll)):
    problems.append("the manifest is not beside the library")
for must in ("xrNegotiateLoaderRuntimeInterface",):
    if must not in got["exports"]:
        problems.append("%s is not exported: the loader cannot use the library" % must)
for runtime_dll in ("libgcc_s_seh-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll"):
    if runtime_dll in got["imports"]:
        problems.append("imports the MinGW runtime %s" % runtime_dll)

record = os.environ.get("HVN_RECORD_IMAGE") == "1"
for key, values in got.items():
    path = os.path.join(expected_dir, "HalvornClient.%s.txt" % key)
    if record:
        with open(path, "w") as f:
            f.write("".join(v + "\n" for v in values))
        continue
    with open(path) as f:
        want = [line.strip() for line in f if line.strip()]
    missing = sorted(set(want) - set(values))
    extra = sorted(set(values) - set(want))
    if missing or extra:
        problems.append("%s differ from %s: missing %s, unexpected %s" %
                        (key, os.path.basename(path), missing[:20], extra[:20]))

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("%s: %d exports, imports %s, %s; manifest %s" %
      (os.path.basename(dll), len(got["exports"]), ", ".join(got["imports"]),
       ", ".join(got["characteristics"]), library))
