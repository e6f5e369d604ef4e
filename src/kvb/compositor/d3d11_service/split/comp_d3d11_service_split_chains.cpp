// The presenter swap chains on the output device
// (comp_d3d11_service_split_frame.h): made through the scanout adapter's
// factory while the split is active, moved back to the service device once
// it ends, their back-buffer views always on the chain's own device.
#include "comp_d3d11_service_multi.h"

#include "u_logging.h"

namespace {

// A service window left without a chain by a failed move: tried again
// every round.
bool g_service_chain_missing = false;

// A chain's buffers may still be bound on its device's context: unbound and
// flushed, so that the window is free for the next chain.
void
unbind_targets(d3d11_service_system *sys, ID3D11Device *device)
{
	ID3D11DeviceContext *ctx = nullptr;
	if (device == sys->device.get()) {
		ctx = sys->context.get();
	} else if (device != nullptr && device == sys->scanout_device.get()) {
		ctx = sys->scanout_context.get();
	}
	if (ctx == nullptr) {
		return;
	}
	svc_context_lock guard(sys);
	ctx->OMSetRenderTargets(0, nullptr, nullptr);
	ctx->Flush();
}

void
note_move_failure(const char *what, HRESULT hr)
{
	U_LOG_EVERY_NS(1000000000LL, svc_pipeline_now_ns(), U_LOGGING_ERROR,
	               "[pipeline] %s swap chain could not move to the output device (0x%08lx)", what,
	               static_cast<unsigned long>(hr));
}

void
forget_chain(d3d11_multi_compositor *mc, IDXGISwapChain1 *chain)
{
	if (mc->presenter_chain == chain) {
		mc->presenter_chain = nullptr;
		mc->presenter_waitable = nullptr;
	}
	if (mc->grant_chain == chain) {
		mc->grant_chain = nullptr;
		mc->grant_returned = false;
	}
}

bool
move_service_chain(d3d11_service_system *sys, d3d11_multi_compositor *mc, ID3D11Device *out)
{
	if (mc->hwnd == nullptr || (!mc->swap_chain && !g_service_chain_missing)) {
		return false;
	}
	DXGI_SWAP_CHAIN_DESC1 d = {};
	if (mc->swap_chain) {
		ID3D11Device *from = svc_chain_device(mc->swap_chain.get());
		if (from == out) {
			return false;
		}
		mc->swap_chain->GetDesc1(&d);
		forget_chain(mc, mc->swap_chain.get());
		mc->back_buffer_rtv.reset();
		unbind_targets(sys, from);
	} else {
		RECT rc = {};
		const bool sized = GetClientRect(mc->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top;
		d.Width = sized ? static_cast<UINT>(rc.right - rc.left) : sys->display_width;
		d.Height = sized ? static_cast<UINT>(rc.bottom - rc.top) : sys->display_height;
	}
	const HRESULT hr = multi_compositor_create_service_chain(sys, mc, d.Width, d.Height);
	g_service_chain_missing = FAILED(hr);
	if (FAILED(hr)) {
		mc->swap_chain.reset();
		service_note_device_lost(sys, hr, "service_window_chain_move");
		note_move_failure("service window", hr);
		return true;
	}
	U_LOG_W("[pipeline] service window swap chain now on device %p (split=%d)", static_cast<void *>(out),
	        sys->split_active ? 1 : 0);
	// The panel DP on that window follows the device it presents on.
	if (mc->panel_dp != nullptr && mc->dp_hwnd == mc->hwnd && mc->dp_device != out) {
		pipeline_bind_panel_dp(sys, mc, mc->hwnd, false, false, out);
	}
	return true;
}

bool
move_app_chain(d3d11_service_system *sys, d3d11_multi_compositor *mc, d3d11_service_compositor *c, ID3D11Device *out)
{
	d3d11_client_render_resources &r = c->render;
	if (c->presenter != SVC_PRESENTER_APP_HWND || !r.swap_chain || r.hwnd == nullptr) {
		return false;
	}
	ID3D11Device *from = svc_chain_device(r.swap_chain.get());
	if (from == out) {
		return false;
	}
	forget_chain(mc, r.swap_chain.get());
	svc_app_hwnd_chain_release(r);
	unbind_targets(sys, from);
	const HRESULT hr = svc_app_hwnd_chain_create(sys, r);
	if (FAILED(hr) && !r.swap_chain) {
		// As at creation: the client is shown through the service window.
		service_note_device_lost(sys, hr, "app_hwnd_chain_move");
		note_move_failure("app-HWND", hr);
		c->presenter = SVC_PRESENTER_SERVICE_WINDOW;
		return true;
	}
	U_LOG_W("[pipeline] app-HWND %p swap chain now on device %p (split=%d)", r.hwnd, static_cast<void *>(out),
	        sys->split_active ? 1 : 0);
	return true;
}

} // namespace

IDXGIFactory2 *
svc_out_factory(d3d11_service_system *sys)
{
	if (service_split_present_device(sys) == sys->scanout_device.get() && sys->scanout_factory) {
		return sys->scanout_factory.get();
	}
	return sys->factory.get();
}

ID3D11Device *
svc_chain_device(IDXGISwapChain *chain)
{
	if (chain == nullptr) {
		return nullptr;
	}
	ID3D11Device *d = nullptr;
	if (FAILED(chain->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void **>(&d))) || d == nullptr) {
		return nullptr;
	}
	d->Release(); // the chain keeps its device alive
	return d;
}

bool
svc_out_chain_refresh_rtv(d3d11_service_system *sys,
                          IDXGISwapChain *chain,
                          ID3D11Device *device,
                          ID3D11RenderTargetView **rtv,
                          const char *site)
{
	if (*rtv != nullptr) {
		(*rtv)->Release();
		*rtv = nullptr;
	}
	com_ref<ID3D11Texture2D> bb;
	HRESULT hr = chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put()));
	if (SUCCEEDED(hr)) {
		hr = device->CreateRenderTargetView(bb.get(), nullptr, rtv);
	}
	if (device == sys->scanout_device.get()) {
		hr = hvn_test_fake_device_removed(hr, 2);
	}
	if (SUCCEEDED(hr)) {
		return true;
	}
	if (*rtv != nullptr) {
		(*rtv)->Release();
		*rtv = nullptr;
	}
	if (!service_note_device_lost(sys, hr, site)) {
		U_LOG_E("[pipeline] %s: back-buffer RTV refresh failed (0x%08lx)", site != nullptr ? site : "?",
		        static_cast<unsigned long>(hr));
	}
	return false;
}

bool
service_split_follow_chains(d3d11_service_system *sys)
{
	if (sys == nullptr || sys->multi == nullptr || sys->device_lost.load() != 0) {
		return false;
	}
	try {
		svc_render_lock guard(sys);
		d3d11_multi_compositor *mc = sys->multi;
		ID3D11Device *out = service_split_present_device(sys);
		bool moved = move_service_chain(sys, mc, out);
		for (d3d11_multi_client_slot &s : mc->slots) {
			if (sys->device_lost.load() != 0) {
				break; // nothing is made on a lost device
			}
			if (s.active && !s.is_capture && s.client != nullptr) {
				moved = move_app_chain(sys, mc, s.client, out) || moved;
			}
		}
		return moved;
	} catch (...) {
		U_LOG_E("service_split_follow_chains: caught an exception");
		return false;
	}
}
