#!/bin/sh
# check_imports.sh OBJDUMP DIR: fails when a PE file in DIR imports a mingw
# runtime DLL, or when DIR holds no PE file at all.
objdump=$1; dir=$2; bad=0; n=0
for f in "$dir"/*.dll "$dir"/*.exe; do
  [ -f "$f" ] || continue
  case "$(basename "$f")" in openxr_loader.dll) continue ;; esac
  n=$((n + 1))
  imports=$("$objdump" -p "$f" | awk '/DLL Name:/{print tolower($3)}')
  for dll in $imports; do
    case "$dll" in
      libgcc_s*|libstdc++*|libwinpthread*|libssp*|libgomp*)
        echo "$(basename "$f") imports $dll"; bad=1 ;;
    esac
  done
done
[ "$n" -gt 0 ] || { echo "no DLL or EXE found in $dir"; exit 1; }
echo "checked $n files"
exit $bad
