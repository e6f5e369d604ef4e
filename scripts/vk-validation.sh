# Sourced (POSIX sh): the Khronos validation layer over every Vulkan call a
# Windows program makes under Wine, and the scan of what it printed.
#
# Wine's vulkan-1 forwards to the chroot's Vulkan loader, which loads the
# Linux layer (Debian's vulkan-validationlayers) named in the Unix
# environment; the layer prints its messages on the process's standard
# output. The harness turns it on per test program with
#   HVN_VK_VALIDATION=1              the run fails on any validation error
#   HVN_VK_VALIDATION=expect-errors  the negative control: the run fails
#                                    unless the layer reports an error
#   HVN_VK_VALIDATION=report         errors known and not mended yet: printed,
#                                    the run does not fail on them
# (set by tests/CMakeLists.txt for the programs that make Vulkan calls, and
# by the main job for its Vulkan runs).
#
#   vk_validation_on                 true when HVN_VK_VALIDATION asks for it
#   vk_validation_env                exports the loader's and layer's settings
#   vk_validation_start API          for an application of API vulkan under the
#                                    harness: vk_validation_env and VALIDATE=1;
#                                    else VALIDATE stays empty
#   vk_validation_scan [ARGS] FILE.. tests/support/vk_validation_scan.py:
#                                    "validation: N errors", non-zero on errors
# The caller sets HVN_ROOT (the checkout) before sourcing.
HVN_VK_SCAN=${HVN_ROOT:?HVN_ROOT must name the checkout}/tests/support/vk_validation_scan.py

vk_validation_on() {
  case "${HVN_VK_VALIDATION:-0}" in 1|expect-errors|report) return 0 ;; *) return 1 ;; esac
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

vk_validation_start() {
  VALIDATE=
  if [ "$1" = vulkan ] && vk_validation_on; then
    VALIDATE=1
    vk_validation_env
  fi
}

vk_validation_scan() {
  case "${HVN_VK_VALIDATION:-0}" in
    expect-errors) python3 "$HVN_VK_SCAN" --expect-errors "$@" ;;
    report) python3 "$HVN_VK_SCAN" --report-only "$@" ;;
    *) python3 "$HVN_VK_SCAN" "$@" ;;
  esac
}
