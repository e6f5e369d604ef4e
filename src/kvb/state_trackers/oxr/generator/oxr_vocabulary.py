"""The runtime's OpenXR vocabulary: the instance extensions it offers, the
functions its dispatcher knows (with the gate of each) and the product's own
enumeration values. oxr_generate.py turns this into C; nothing else lists
these names."""

# Instance extensions, in the order xrEnumerateInstanceExtensionProperties
# reports them; the index is the flag's position in oxr_instance_extensions.
EXTENSIONS = [
    ("XR_KHR_binding_modification", 1),
    ("XR_KHR_composition_layer_cylinder", 4),
    ("XR_KHR_composition_layer_equirect2", 1),
    ("XR_KHR_D3D11_enable", 11),
    ("XR_KHR_D3D12_enable", 11),
    ("XR_KHR_extended_struct_name_lengths", 2),
    ("XR_KHR_locate_spaces", 1),
    ("XR_KHR_maintenance1", 1),
    ("XR_KHR_opengl_enable", 12),
    ("XR_KHR_swapchain_usage_input_attachment_bit", 3),
    ("XR_KHR_visibility_mask", 2),
    ("XR_KHR_vulkan_enable", 10),
    ("XR_KHR_vulkan_enable2", 4),
    ("XR_KHR_vulkan_swapchain_format_list", 5),
    ("XR_KHR_win32_convert_performance_counter_time", 1),
    ("XR_EXT_active_action_set_priority", 1),
    ("XR_EXT_conformance_automation", 3),
    ("XR_EXT_dpad_binding", 1),
    ("XR_EXT_eye_gaze_interaction", 2),
    ("XR_EXT_hand_interaction", 2),
    ("XR_EXT_hand_tracking", 4),
    ("XR_EXT_hand_tracking_data_source", 1),
    ("XR_EXT_hp_mixed_reality_controller", 1),
    ("XR_EXT_local_floor", 1),
    ("XR_EXT_samsung_odyssey_controller", 1),
    ("XR_EXT_user_presence", 1),
    ("XR_EXT_view_configuration_views_change", 1),
    ("XR_EXT_win32_appcontainer_compatible", 1),
    ("XR_HVN_win32_window_binding", 8),
    ("XR_HVN_display_info", 21),
    ("XR_HVN_spatial_workspace", 24),
    ("XR_HVN_atlas_capture", 3),
    ("XR_HVN_local_3d_zone", 5),
    ("XR_HVN_view_rig", 3),
    ("XR_HVN_depth_budget", 4),
    ("XR_HVN_display_zones", 3),
    ("XR_HVN_weave", 12),
    ("XR_HVN_workspace_file_dialog", 1),
    ("XR_HVN_mcp_tools", 1),
    ("XR_BD_controller_interaction", 2),
    ("XR_FB_display_refresh_rate", 1),
    ("XR_FB_touch_controller_pro", 1),
    ("XR_FB_touch_controller_proximity", 1),
    ("XR_HTC_vive_cosmos_controller_interaction", 1),
    ("XR_HTC_vive_focus3_controller_interaction", 2),
    ("XR_META_touch_controller_plus", 1),
    ("XR_ML_ml2_controller_interaction", 1),
    ("XR_PLX_headless", 3),
    ("XR_PLX_swapchain_usage_input_attachment_bit", 2),
    ("XR_MSFT_unbounded_reference_space", 1),
    ("XR_OPPO_controller_interaction", 1),
    ("XR_EXTX_overlay", 5),
    ("XR_PLXX_ball_on_a_stick_controller", 1),
    ("XR_PLXX_blubur_s1", 1),
    ("XR_PLXX_oculus_remote", 1),
    ("XR_PLXX_force_feedback_curl", 1),
    ("XR_PLXX_hydra", 1),
    ("XR_PLXX_system_buttons", 1),
    ("XR_PLXX_xdev_space", 1),
]

# Gates: None (always), an extension name, "API_1_1" (instance asked for
# 1.1 or newer) or "NEVER" (known, always unsupported).
# Each row: (gate, [function names]). The rows are the table's order; the
# first entry whose name matches decides.
DISPATCH = [
    (None, ["xrGetInstanceProcAddr"]),
    (None, ["xrEnumerateInstanceExtensionProperties", "xrCreateInstance", "xrDestroyInstance",
            "xrGetInstanceProperties", "xrPollEvent"]),
    (None, ["xrResultToString", "xrStructureTypeToString"]),
    (None, ["xrGetSystem", "xrGetSystemProperties", "xrEnumerateEnvironmentBlendModes",
            "xrEnumerateViewConfigurations", "xrGetViewConfigurationProperties",
            "xrEnumerateViewConfigurationViews"]),
    (None, ["xrCreateSession", "xrDestroySession", "xrBeginSession", "xrEndSession",
            "xrRequestExitSession"]),
    (None, ["xrWaitFrame", "xrBeginFrame", "xrEndFrame"]),
    (None, ["xrLocateViews"]),
    (None, ["xrEnumerateReferenceSpaces", "xrCreateReferenceSpace", "xrGetReferenceSpaceBoundsRect",
            "xrCreateActionSpace", "xrLocateSpace", "xrDestroySpace"]),
    (None, ["xrEnumerateSwapchainFormats", "xrCreateSwapchain", "xrDestroySwapchain",
            "xrEnumerateSwapchainImages", "xrAcquireSwapchainImage", "xrWaitSwapchainImage",
            "xrReleaseSwapchainImage"]),
    (None, ["xrStringToPath", "xrPathToString"]),
    (None, ["xrCreateActionSet", "xrDestroyActionSet", "xrCreateAction", "xrDestroyAction",
            "xrSuggestInteractionProfileBindings", "xrAttachSessionActionSets",
            "xrGetCurrentInteractionProfile", "xrGetActionStateBoolean", "xrGetActionStateFloat",
            "xrGetActionStateVector2f", "xrGetActionStatePose", "xrSyncActions",
            "xrEnumerateBoundSourcesForAction", "xrGetInputSourceLocalizedName",
            "xrApplyHapticFeedback", "xrStopHapticFeedback"]),
    ("XR_KHR_visibility_mask", ["xrGetVisibilityMaskKHR"]),
    ("XR_KHR_win32_convert_performance_counter_time",
     ["xrConvertWin32PerformanceCounterToTimeKHR", "xrConvertTimeToWin32PerformanceCounterKHR"]),
    ("XR_EXT_hand_tracking", ["xrCreateHandTrackerEXT", "xrDestroyHandTrackerEXT", "xrLocateHandJointsEXT"]),
    ("XR_PLXX_force_feedback_curl", ["xrApplyForceFeedbackCurlPLXX"]),
    ("XR_FB_display_refresh_rate", ["xrEnumerateDisplayRefreshRatesFB", "xrGetDisplayRefreshRateFB",
                                    "xrRequestDisplayRefreshRateFB"]),
    ("XR_KHR_opengl_enable", ["xrGetOpenGLGraphicsRequirementsKHR"]),
    ("NEVER", ["xrGetOpenGLESGraphicsRequirementsKHR"]),
    ("XR_KHR_vulkan_enable", ["xrGetVulkanInstanceExtensionsKHR", "xrGetVulkanDeviceExtensionsKHR",
                              "xrGetVulkanGraphicsDeviceKHR", "xrGetVulkanGraphicsRequirementsKHR"]),
    ("XR_KHR_vulkan_enable2", ["xrGetVulkanGraphicsDevice2KHR", "xrCreateVulkanDeviceKHR",
                               "xrGetVulkanGraphicsRequirements2KHR", "xrCreateVulkanInstanceKHR"]),
    ("XR_KHR_D3D11_enable", ["xrGetD3D11GraphicsRequirementsKHR"]),
    ("XR_KHR_D3D12_enable", ["xrGetD3D12GraphicsRequirementsKHR"]),
    ("XR_PLXX_xdev_space", ["xrCreateXDevListPLXX", "xrGetXDevListGenerationNumberPLXX",
                            "xrEnumerateXDevsPLXX", "xrGetXDevPropertiesPLXX", "xrDestroyXDevListPLXX",
                            "xrCreateXDevSpacePLXX"]),
    ("XR_KHR_extended_struct_name_lengths", ["xrStructureTypeToString2KHR"]),
    ("XR_HVN_display_info", ["xrRequestDisplayModeHVN", "xrRequestEyeTrackingModeHVN",
                             "xrRequestDisplayRenderingModeHVN", "xrEnumerateDisplayRenderingModesHVN"]),
    ("XR_HVN_view_rig", ["xrSetWorkspaceViewRigHVN"]),
    ("XR_HVN_spatial_workspace", [
        "xrActivateSpatialWorkspaceHVN", "xrDeactivateSpatialWorkspaceHVN", "xrGetSpatialWorkspaceStateHVN",
        "xrAddWorkspaceCaptureClientHVN", "xrRemoveWorkspaceCaptureClientHVN",
        "xrSetWorkspaceClientWindowPoseHVN", "xrGetWorkspaceClientWindowPoseHVN",
        "xrSetWorkspaceClientVisibilityHVN", "xrSetWorkspaceFocusedClientHVN", "xrSetWorkspaceReservedKeysHVN",
        "xrGetWorkspaceFocusedClientHVN", "xrSetWorkspaceClientFrameRateCapHVN",
        "xrEnumerateWorkspaceInputEventsHVN", "xrEnableWorkspacePointerCaptureHVN",
        "xrDisableWorkspacePointerCaptureHVN", "xrCaptureWorkspaceFrameHVN", "xrEnumerateWorkspaceClientsHVN",
        "xrGetWorkspaceClientInfoHVN", "xrRequestWorkspaceClientExitHVN",
        "xrRequestWorkspaceClientFullscreenHVN", "xrCreateWorkspaceClientChromeSwapchainHVN",
        "xrDestroyWorkspaceClientChromeSwapchainHVN", "xrSetWorkspaceClientChromeLayoutHVN",
        "xrUpdateWorkspaceClientChromeLayerPoseHVN", "xrCreateWorkspaceCursorSwapchainHVN",
        "xrSetWorkspaceCursorHVN", "xrSetWorkspaceCursorDepthHVN", "xrCreateWorkspaceOverlaySwapchainHVN",
        "xrSetWorkspaceOverlayHVN", "xrAcquireWorkspaceWakeupEventHVN", "xrSetWorkspaceClientStyleHVN",
        "xrSetWorkspaceInputGrabHVN"]),
    ("XR_HVN_atlas_capture", ["xrCaptureAtlasHVN"]),
    ("XR_HVN_local_3d_zone", ["xrGetLocal3DZoneCapabilitiesHVN", "xrCreateLocal3DZoneMaskHVN",
                              "xrSetLocal3DZoneWholeWindowHVN", "xrSetLocal3DZoneFromRectsHVN",
                              "xrAcquireLocal3DZoneRenderTargetHVN", "xrSubmitLocal3DZoneHVN",
                              "xrDestroyLocal3DZoneMaskHVN"]),
    ("XR_HVN_display_zones", ["xrGetDisplayZoneCapabilitiesHVN", "xrGetDisplayZoneRecommendedViewSizeHVN",
                              "xrGetWorkspaceTileSizeHVN"]),
    ("XR_HVN_weave", ["xrWeaveBindWindowHVN", "xrWeaveBindWindow2HVN", "xrWeaveSubmitHVN",
                      "xrWeaveSnapWindowRectHVN", "xrWeaveSnapWindowGridHVN", "xrWeaveSetScreenFlatRegionsHVN",
                      "xrWeaveExportIpcConnectionHVN"]),
    ("XR_HVN_workspace_file_dialog", ["xrRequestFilePickerHVN", "xrGetFilePickerRequestHVN",
                                      "xrCompleteFilePickerHVN"]),
    ("XR_HVN_mcp_tools", ["xrSetMCPAppInfoHVN", "xrRegisterMCPToolHVN", "xrUnregisterMCPToolHVN",
                          "xrGetMCPToolCallArgsHVN", "xrSubmitMCPToolResultHVN"]),
    ("XR_EXT_conformance_automation", ["xrSetInputDeviceActiveEXT", "xrSetInputDeviceStateBoolEXT",
                                       "xrSetInputDeviceStateFloatEXT", "xrSetInputDeviceStateVector2fEXT",
                                       "xrSetInputDeviceLocationEXT"]),
    ("XR_KHR_locate_spaces", ["xrLocateSpacesKHR"]),
    ("API_1_1", ["xrLocateSpaces"]),
]

# Entries that resolve to another entry's implementing function.
SHARED_IMPLEMENTATION = {
    "xrGetVulkanGraphicsRequirements2KHR": "xrGetVulkanGraphicsRequirementsKHR",
}

# Functions implemented by hand (declared in oxr_api_funcs.h). Every other
# entry gets a generated function that logs and fails.
BUILT = {
    "xrGetInstanceProcAddr",
    "xrEnumerateInstanceExtensionProperties", "xrCreateInstance", "xrDestroyInstance",
    "xrGetInstanceProperties", "xrPollEvent",
    "xrResultToString", "xrStructureTypeToString", "xrStructureTypeToString2KHR",
    "xrStringToPath", "xrPathToString",
    "xrConvertWin32PerformanceCounterToTimeKHR", "xrConvertTimeToWin32PerformanceCounterKHR",
    "xrCreateReferenceSpace", "xrDestroySpace", "xrEnumerateReferenceSpaces", "xrGetReferenceSpaceBoundsRect",
    "xrLocateSpace", "xrLocateSpaces", "xrLocateSpacesKHR", "xrLocateViews",
    "xrGetSystem", "xrGetSystemProperties", "xrEnumerateEnvironmentBlendModes",
    "xrEnumerateViewConfigurations", "xrGetViewConfigurationProperties",
    "xrEnumerateViewConfigurationViews",
    "xrCreateSession", "xrDestroySession", "xrBeginSession", "xrEndSession", "xrRequestExitSession",
    "xrWaitFrame", "xrBeginFrame", "xrEndFrame",
    "xrGetOpenGLGraphicsRequirementsKHR", "xrGetD3D11GraphicsRequirementsKHR",
    "xrGetD3D12GraphicsRequirementsKHR", "xrGetVulkanGraphicsRequirementsKHR",
    "xrGetVulkanInstanceExtensionsKHR", "xrGetVulkanDeviceExtensionsKHR", "xrGetVulkanGraphicsDeviceKHR",
    "xrGetVulkanGraphicsDevice2KHR", "xrCreateVulkanInstanceKHR", "xrCreateVulkanDeviceKHR",
    "xrCreateActionSet", "xrDestroyActionSet", "xrCreateAction", "xrDestroyAction",
    "xrSuggestInteractionProfileBindings", "xrAttachSessionActionSets", "xrGetCurrentInteractionProfile",
    "xrGetActionStateBoolean", "xrGetActionStateFloat", "xrGetActionStateVector2f", "xrGetActionStatePose",
    "xrSyncActions", "xrEnumerateBoundSourcesForAction", "xrGetInputSourceLocalizedName",
    "xrApplyHapticFeedback", "xrStopHapticFeedback",
    "xrSetInputDeviceActiveEXT", "xrSetInputDeviceStateBoolEXT", "xrSetInputDeviceStateFloatEXT",
    "xrSetInputDeviceStateVector2fEXT", "xrSetInputDeviceLocationEXT",
    "xrEnumerateSwapchainFormats", "xrCreateSwapchain", "xrDestroySwapchain", "xrEnumerateSwapchainImages",
    "xrAcquireSwapchainImage", "xrWaitSwapchainImage", "xrReleaseSwapchainImage",
}

# Action spaces, device lists and device spaces.
BUILT |= {
    "xrCreateActionSpace",
    "xrCreateXDevListPLXX", "xrGetXDevListGenerationNumberPLXX", "xrEnumerateXDevsPLXX",
    "xrGetXDevPropertiesPLXX", "xrDestroyXDevListPLXX", "xrCreateXDevSpacePLXX",
}

# Registry vendor tags that this product spells differently.
VENDOR_RENAMES = [("_MNDX", "_PLXX"), ("_MND", "_PLX")]

# The product's own enumeration values (not part of the name tables).
PRODUCT_STRUCTURE_TYPES = [
    ("XR_TYPE_WIN32_WINDOW_BINDING_CREATE_INFO_HVN", 1004999001),
    ("XR_TYPE_DISPLAY_INFO_HVN", 1004999003),
    ("XR_TYPE_EYE_TRACKING_MODE_CAPABILITIES_HVN", 1004999006),
    ("XR_TYPE_DISPLAY_ORIGIN_HVN", 1004999210),
    ("XR_TYPE_DISPLAY_DESKTOP_RECT_HVN", 1004999211),
    ("XR_TYPE_EVENT_DATA_RENDERING_MODE_CHANGED_HVN", 1004999010),
    ("XR_TYPE_EVENT_DATA_HARDWARE_DISPLAY_STATE_CHANGED_HVN", 1004999011),
    ("XR_TYPE_EVENT_DATA_EYE_TRACKING_STATE_CHANGED_HVN", 1004999013),
    ("XR_TYPE_EVENT_DATA_DISPLAY_MODE_REQUEST_DENIED_HVN", 1004999014),
    ("XR_TYPE_EVENT_DATA_FILE_PICKER_COMPLETE_HVN", 1004999121),
    ("XR_TYPE_EVENT_DATA_MCP_TOOL_CALL_HVN", 1004999132),
    ("XR_TYPE_EVENT_DATA_LOCAL_3D_ZONE_VIEW_SIZE_CHANGED_HVN", 1004999166),
    ("XR_TYPE_EYE_TRACKING_STATE_HVN", 1004999007),
    ("XR_TYPE_DISPLAY_RIG_HVN", 1004999140),
    ("XR_TYPE_CAMERA_RIG_HVN", 1004999141),
    ("XR_TYPE_VIEW_RIG_STATE_HVN", 1004999142),
    ("XR_TYPE_DISPLAY_ZONE_HVN", 1004999151),
    ("XR_TYPE_DISPLAY_ZONES_FRAME_END_INFO_HVN", 1004999152),
    ("XR_TYPE_DISPLAY_ZONE_FEATHER_HVN", 1004999154),
    ("XR_TYPE_COMPOSITION_LAYER_WINDOW_SPACE_HVN", 1004999002),
    ("XR_TYPE_COMPOSITION_LAYER_LOCAL_2D_HVN", 1004999165),
    ("XR_TYPE_CONTENT_BOUNDS_HVN", 1004999261),
    ("XR_TYPE_CONTENT_MASK_HVN", 1004999263),
    ("XR_TYPE_VIEW_ACTIVITY_STATE_HVN", 1004999213),
    ("XR_TYPE_REAR_DEPTH_BUDGET_STATE_HVN", 1004999260),
    ("XR_TYPE_EVENT_DATA_REAR_DEPTH_BUDGET_STATE_CHANGED_HVN", 1004999262),
    ("XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN", 1004999008),
    ("XR_TYPE_DISPLAY_RENDERING_MODE_EYE_TRACKING_INFO_HVN", 1004999012),
]
# Vendor extensions the OpenXR headers we build against do not carry.
VENDOR_STRUCTURE_TYPES = [
    ("XR_TYPE_SYSTEM_XDEV_SPACE_PROPERTIES_PLXX", 1000444001),
    ("XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX", 1000444002),
    ("XR_TYPE_GET_XDEV_INFO_PLXX", 1000444003),
    ("XR_TYPE_XDEV_PROPERTIES_PLXX", 1000444004),
    ("XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX", 1000444005),
]
# Registry structure types the headers carry only under another vendor's name
# (VENDOR_RENAMES); defined under the product's spelling with the registry's
# value.
RENAMED_STRUCTURE_TYPES = [
    "XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX",
]
PRODUCT_VIEW_CONFIGURATION_TYPES = [
    ("XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN", 1004999212),
]
PRODUCT_RESULTS = [
    ("XR_ERROR_SERVICE_VERSION_SKEW_HVN", -1004999230),
]

# Registry values newer than the OpenXR headers we build against; defined in
# the generated header only when the headers lack them.
NEWER_STRUCTURE_TYPES = [
    ("XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT", 1000839000),
]

# Display controls, hand trackers and visibility masks.
BUILT |= {
    "xrRequestDisplayModeHVN", "xrEnumerateDisplayRenderingModesHVN", "xrRequestDisplayRenderingModeHVN",
    "xrRequestEyeTrackingModeHVN",
    "xrEnumerateDisplayRefreshRatesFB", "xrGetDisplayRefreshRateFB", "xrRequestDisplayRefreshRateFB",
    "xrGetVisibilityMaskKHR",
    "xrCreateHandTrackerEXT", "xrDestroyHandTrackerEXT", "xrApplyForceFeedbackCurlPLXX",
}

# Hand-joint location and the workspace view rig.
BUILT |= {"xrLocateHandJointsEXT", "xrSetWorkspaceViewRigHVN"}

# The application-tool extension (oxr_api_mcp_tools.c).
BUILT |= {"xrSetMCPAppInfoHVN", "xrRegisterMCPToolHVN", "xrUnregisterMCPToolHVN", "xrGetMCPToolCallArgsHVN",
          "xrSubmitMCPToolResultHVN"}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_MCP_APP_INFO_HVN", 1004999130),
    ("XR_TYPE_MCP_TOOL_INFO_HVN", 1004999131),
]

# The spatial workspace (oxr_api_spatial_workspace.c).
BUILT |= {
    "xrActivateSpatialWorkspaceHVN", "xrDeactivateSpatialWorkspaceHVN", "xrGetSpatialWorkspaceStateHVN",
    "xrAddWorkspaceCaptureClientHVN", "xrRemoveWorkspaceCaptureClientHVN",
    "xrSetWorkspaceClientWindowPoseHVN", "xrGetWorkspaceClientWindowPoseHVN",
    "xrSetWorkspaceClientVisibilityHVN", "xrSetWorkspaceFocusedClientHVN", "xrSetWorkspaceReservedKeysHVN",
    "xrGetWorkspaceFocusedClientHVN", "xrSetWorkspaceClientFrameRateCapHVN",
    "xrEnumerateWorkspaceInputEventsHVN", "xrEnableWorkspacePointerCaptureHVN",
    "xrDisableWorkspacePointerCaptureHVN", "xrCaptureWorkspaceFrameHVN", "xrEnumerateWorkspaceClientsHVN",
    "xrGetWorkspaceClientInfoHVN", "xrRequestWorkspaceClientExitHVN",
    "xrRequestWorkspaceClientFullscreenHVN", "xrCreateWorkspaceClientChromeSwapchainHVN",
    "xrDestroyWorkspaceClientChromeSwapchainHVN", "xrSetWorkspaceClientChromeLayoutHVN",
    "xrUpdateWorkspaceClientChromeLayerPoseHVN", "xrCreateWorkspaceCursorSwapchainHVN",
    "xrSetWorkspaceCursorHVN", "xrSetWorkspaceCursorDepthHVN", "xrCreateWorkspaceOverlaySwapchainHVN",
    "xrSetWorkspaceOverlayHVN", "xrAcquireWorkspaceWakeupEventHVN", "xrSetWorkspaceClientStyleHVN",
    "xrSetWorkspaceInputGrabHVN",
}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_WORKSPACE_CLIENT_INFO_HVN", 1004999100),
    ("XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN", 1004999101),
    ("XR_TYPE_WORKSPACE_CAPTURE_RESULT_HVN", 1004999102),
    ("XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN", 1004999103),
    ("XR_TYPE_WORKSPACE_CHROME_LAYOUT_HVN", 1004999104),
    ("XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN", 1004999105),
    ("XR_TYPE_WORKSPACE_CURSOR_SWAPCHAIN_CREATE_INFO_HVN", 1004999106),
    ("XR_TYPE_WORKSPACE_CURSOR_INFO_HVN", 1004999107),
    ("XR_TYPE_WORKSPACE_OVERLAY_SWAPCHAIN_CREATE_INFO_HVN", 1004999108),
    ("XR_TYPE_WORKSPACE_OVERLAY_INFO_HVN", 1004999109),
    ("XR_TYPE_WORKSPACE_CURSOR_DEPTH_HVN", 1004999110),
]

# The workspace file dialog (oxr_api_workspace_file_dialog.c).
BUILT |= {"xrRequestFilePickerHVN", "xrGetFilePickerRequestHVN", "xrCompleteFilePickerHVN"}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_FILE_PICKER_INFO_HVN", 1004999120),
]
PRODUCT_RESULTS += [
    ("XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN", 1004999122),
]

# Atlas capture (oxr_api_atlas_capture.c).
BUILT |= {"xrCaptureAtlasHVN"}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_ATLAS_CAPTURE_INFO_HVN", 1004999170),
    ("XR_TYPE_ATLAS_CAPTURE_RESULT_HVN", 1004999171),
]

# The weave service (oxr_api_weave.c).
BUILT |= {"xrWeaveBindWindowHVN", "xrWeaveBindWindow2HVN", "xrWeaveSubmitHVN", "xrWeaveSnapWindowRectHVN",
          "xrWeaveSnapWindowGridHVN", "xrWeaveSetScreenFlatRegionsHVN", "xrWeaveExportIpcConnectionHVN"}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_WEAVE_SUBMIT_INFO_HVN", 1004999190),
    ("XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN", 1004999191),
    ("XR_TYPE_WEAVE_SUBMIT_RECTS_HVN", 1004999192),
    ("XR_TYPE_WEAVE_SUBMIT_OVERLAYS_HVN", 1004999193),
    ("XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN", 1004999194),
    ("XR_TYPE_WEAVE_BIND_INFO_HVN", 1004999195),
    ("XR_TYPE_WEAVE_WINDOW_GEOMETRY_HVN", 1004999196),
    ("XR_TYPE_WEAVE_SUBMIT_HANDLES_HVN", 1004999197),
    ("XR_TYPE_WEAVE_SUBMIT_FLAT_REGIONS_HVN", 1004999198),
    ("XR_TYPE_WEAVE_IPC_CONNECTION_HVN", 1004999240),
    ("XR_TYPE_WEAVE_DMABUF_DESC_HVN", 1004999241),
    ("XR_TYPE_WEAVE_OVERLAY_DMABUF_DESC_HVN", 1004999242),
    ("XR_TYPE_WEAVE_OUTPUT_DMABUF_HVN", 1004999243),
    ("XR_TYPE_WEAVE_SUBMIT_SYNC_HVN", 1004999244),
    ("XR_TYPE_WEAVE_OUTPUT_SYNC_FD_HVN", 1004999245),
    ("XR_TYPE_WEAVE_SNAP_GRID_INFO_HVN", 1004999246),
    ("XR_TYPE_WEAVE_OUTPUT_TIMELINE_HVN", 1004999247),
    ("XR_TYPE_WEAVE_WINDOW_LOGICAL_ORIGIN_HVN", 1004999248),
]

# Local 3D zones and display zones (oxr_api_local_3d_zone.c).
BUILT |= {"xrGetLocal3DZoneCapabilitiesHVN", "xrCreateLocal3DZoneMaskHVN", "xrDestroyLocal3DZoneMaskHVN",
          "xrSetLocal3DZoneWholeWindowHVN", "xrSetLocal3DZoneFromRectsHVN", "xrAcquireLocal3DZoneRenderTargetHVN",
          "xrSubmitLocal3DZoneHVN", "xrGetDisplayZoneCapabilitiesHVN", "xrGetDisplayZoneRecommendedViewSizeHVN",
          "xrGetWorkspaceTileSizeHVN"}
PRODUCT_STRUCTURE_TYPES += [
    ("XR_TYPE_DISPLAY_ZONE_CAPABILITIES_HVN", 1004999150),
    ("XR_TYPE_LOCAL_3D_ZONE_CAPABILITIES_HVN", 1004999160),
    ("XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN", 1004999161),
    ("XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D11_HVN", 1004999162),
    ("XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D12_HVN", 1004999163),
    ("XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_VULKAN_HVN", 1004999164),
]
