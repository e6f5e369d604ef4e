// Workspace mode and captured windows of the service compositor
// (comp_d3d11_service_workspace.h): switching workspace mode, the
// controller's request for the workspace, and adding and removing windows of
// other programs as workspace slots.
#include "comp_d3d11_service_internal.h"

#include "util/u_logging.h"

extern "C" void
comp_d3d11_service_set_workspace_mode(kvb_system_compositor *xsysc, bool enabled)
{
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	sys->workspace_active = enabled;
}

extern "C" void
comp_d3d11_service_set_workspace_requested(kvb_system_compositor *xsysc, bool requested)
{
	if (comp_d3d11_service_is_d3d11_service(xsysc)) {
		svc_system(xsysc)->ws_control.workspace_requested.store(requested);
	}
}

extern "C" int32_t
comp_d3d11_service_add_capture_client(kvb_system_compositor *xsysc, void *hwnd, const char *name)
{
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return -1;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	bool switched_on = false;
	{
		svc_render_lock lock(sys);
		if (!sys->workspace_active && sys->ws_control.workspace_requested.load()) {
			sys->workspace_active = true;
			switched_on = true;
			U_LOG_I("Workspace mode activated for D3D11 service system (via capture client)");
		}
		if (!sys->workspace_active) {
			U_LOG_E("Workspace: add_capture_client — workspace mode not active");
			return -1;
		}
	}
	// Workspace mode switched on here is switched off again when no capture
	// comes of it: a workspace without a window to show is not left on.
	auto undo = [&]() {
		if (switched_on) {
			svc_render_lock lock(sys);
			sys->workspace_active = false;
		}
	};
	if (hwnd == nullptr || !IsWindow(static_cast<HWND>(hwnd))) {
		U_LOG_E("Workspace: add_capture_client — invalid HWND=0x%llx",
		        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
		undo();
		return -1;
	}
	const kvb_result ret = multi_compositor_ensure_output(sys);
	if (ret != KVB_SUCCESS || sys->multi == nullptr) {
		U_LOG_E("Workspace: add_capture_client — failed to init multi-compositor (ret=%d)", static_cast<int>(ret));
		undo();
		return -1;
	}
	int slot = -1;
	{
		svc_render_lock lock(sys);
		slot = multi_compositor_add_capture_client(sys, static_cast<HWND>(hwnd), name != nullptr ? name : "");
	}
	if (slot < 0) {
		undo();
	}
	return slot;
}

extern "C" bool
comp_d3d11_service_remove_capture_client(kvb_system_compositor *xsysc, int32_t slot)
{
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	if (!sys->workspace_active || sys->multi == nullptr || static_cast<uint32_t>(slot) >= SVC_MAX_SLOTS) {
		return false;
	}
	return multi_compositor_remove_capture_client(sys, slot);
}
