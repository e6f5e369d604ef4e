// The OpenXR platform header with the graphics APIs whose swapchain image
// structures the swapchain variants write. Include before anything else that
// includes openxr_platform.h.
#pragma once

#define XR_USE_PLATFORM_WIN32
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_D3D11
#define XR_USE_GRAPHICS_API_D3D12
#define XR_USE_GRAPHICS_API_OPENGL

#include <unknwn.h>
#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>
#include <GL/gl.h>
#include <vulkan/vulkan.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
