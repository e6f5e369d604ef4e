# Sourced (POSIX sh): the Khronos validation layer over every Vulkan call a
# Windows program makes under Wine, and the scan of what it printed.
#
# Wine's vulkan-1 forwards to the chroot's Vulkan loader, which loads the
# Linux layer (Debian's vulkan-validationlayers) named in the Unix
# environment; the layer prints its messages on the process's standard
# output. The harness turns it on with
#   HVN_VK_VALIDATION=1              the run fails on any validation error; a
#                                    process that made no Vulkan instance says
#                                    that nothing was validated and passes
#   HVN_VK_VALIDATION=required       the same, and the layer must have loaded
#                                    (the harness's own probe)
#   HVN_VK_VALIDATION=expect-errors  the negative control: the run fails
#                                    unless the layer reports an error
#   HVN_VK_VALIDATION=report         errors known and not mended yet: printed,
#                                    the run does not fail on them
# (1 for every test, the exceptions listed in tests/CMakeLists.txt; the main
# job sets it for its Vulkan runs).
#
#   vk_validation_on                 true when HVN_VK_VALIDATION asks for it
#   vk_validation_env                exports the loader's and layer's settings
#   vk_validation_reaches_vulkan EXE true when the program can load Vulkan: its
#                                    image, or a DLL beside it that it
#                                    imports, names vulkan-1.dll (our programs
#                                    load it at run time, so imports do not
#                                    show it)
#   vk_validation_start API          for an application of API vulkan under the
#                                    harness: vk_validation_env and VALIDATE=1;
#                                    else VALIDATE stays empty
#   vk_validation_scan [ARGS] FILE.. tests/support/vk_validation_scan.py:
#                                    "validation: N errors", non-zero on errors
#   vk_validation_note LABEL STATE   a line for the run's count without a scan
# Under ctest each scan leaves a line in the test's record
# (HVN_VK_VALIDATION_RECORD, BUILD/Testing/Temporary/vk-validation/<test>),
# which the run's cost step counts.
# The caller sets HVN_ROOT (the checkout) before sourcing.
HVN_VK_SCAN=${HVN_ROOT:?HVN_ROOT must name the checkout}/tests/support/vk_validation_scan.py

if [ -z "${HVN_VK_VALIDATION_RECORD:-}" ] && [ -n "${HVN_CTEST_NAME:-}" ] && [ -n "${HVN_TEST_COST_DIR:-}" ]; then
  HVN_VK_VALIDATION_RECORD="${HVN_TEST_COST_DIR%/*}/vk-validation/$HVN_CTEST_NAME"
  export HVN_VK_VALIDATION_RECORD
fi

vk_validation_on() {
  case "${HVN_VK_VALIDATION:-0}" in 1|required|expect-errors|report) return 0 ;; *) return 1 ;; esac
}

vk_validation_env() {
  export VK_LOADER_LAYERS_ENABLE='*validation'
  # Synchronization validation on top of the core checks; warnings and the
  # layer's information too, so that the scan sees the "Layer Active" line
  # and the warnings that name a VUID or a hazard.
  export VK_KHRONOS_VALIDATION_VALIDATE_SYNC=true
  export VK_KHRONOS_VALIDATION_REPORT_FLAGS=error,warn,info
  export VK_KHRONOS_VALIDATION_DEBUG_ACTION=VK_DBG_LAYER_ACTION_LOG_MSG
}

# The name as the loader is asked for it, in narrow or in UTF-16 text.
vk_validation_names_vulkan() {
  LC_ALL=C grep -qaiP 'vulkan-1|v\x00u\x00l\x00k\x00a\x00n\x00-\x001\x00' "$1"
}

vk_validation_reaches_vulkan() {
  [ -f "$1" ] || return 1
  vk_validation_names_vulkan "$1" && return 0
  _vkv_dir=$(dirname "$1")
  for _vkv_dll in $(x86_64-w64-mingw32-objdump -p "$1" 2>/dev/null | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    if [ -f "$_vkv_dir/$_vkv_dll" ] && vk_validation_names_vulkan "$_vkv_dir/$_vkv_dll"; then
      return 0
    fi
  done
  return 1
}

vk_validation_start() {
  VALIDATE=
  if [ "$1" = vulkan ] && vk_validation_on; then
    VALIDATE=1
    vk_validation_env
  fi
}

vk_validation_scan() {
  set -- ${HVN_VK_VALIDATION_RECORD:+--record "$HVN_VK_VALIDATION_RECORD"} "$@"
  case "${HVN_VK_VALIDATION:-0}" in
    expect-errors) python3 "$HVN_VK_SCAN" --expect-errors "$@" ;;
    report) python3 "$HVN_VK_SCAN" --report-only "$@" ;;
    *) python3 "$HVN_VK_SCAN" "$@" ;;
  esac
}

vk_validation_note() {
  if [ -n "${HVN_VK_VALIDATION_RECORD:-}" ]; then
    mkdir -p "$(dirname "$HVN_VK_VALIDATION_RECORD")" && echo "$1 $2 0" >>"$HVN_VK_VALIDATION_RECORD"
  fi
}
