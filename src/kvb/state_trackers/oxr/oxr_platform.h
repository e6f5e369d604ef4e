// The OpenXR platform header with the window system and graphics APIs the
// runtime serves. The XR_USE_* switches are definitions of the state
// tracker's target (CMakeLists.txt), so every file sees the same set; include
// this header instead of openxr_platform.h, which needs the API headers first.
#pragma once

#include <unknwn.h>
#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>
#include <GL/gl.h>
#include <vulkan/vulkan.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
