// The DXGI side of the adapter choice: enumerates adapters, probes feature
// levels with D3D11, reads the forced setting, resolves the panel's monitor
// and display paths, and hands the lists to the decisions of
// d3d_adapter_choice.c.
#include "d3d_adapter_choice.h"
#include "d3d_dxgi_factory.h"

#include "u_debug.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_6.h>

#include <cstring>
#include <vector>

namespace {

using create_device_fn = HRESULT(WINAPI *)(IDXGIAdapter *, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL *,
                                           UINT, UINT, ID3D11Device **, D3D_FEATURE_LEVEL *, ID3D11DeviceContext **);

// Copies all 128 wide characters and then forces the last one to zero, so a description that fills
// the whole DXGI field still ends in a terminator.
d3d_adapter_desc
desc_of(const DXGI_ADAPTER_DESC1 &d)
{
	d3d_adapter_desc out{};
	static_assert(sizeof(out.description) == sizeof(d.Description), "descriptions are 128 wide characters");
	std::memcpy(out.description, d.Description, sizeof(out.description));
	out.description[127] = L'\0';
	out.vendor_id = d.VendorId;
	out.device_id = d.DeviceId;
	out.dedicated_video_memory = d.DedicatedVideoMemory;
	out.luid_low = d.AdapterLuid.LowPart;
	out.luid_high = d.AdapterLuid.HighPart;
	out.flags = d.Flags;
	return out;
}

// Every adapter of the factory in enumeration order, referenced.
struct adapter_list
{
	// adapters and descs are parallel: index i of each is DXGI enumeration index i, and the
	// decisions refer to adapters by that index.
	std::vector<IDXGIAdapter1 *> adapters;
	std::vector<d3d_adapter_desc> descs;

	// Releases the reference each EnumAdapters1 call handed over. Anyone who keeps an adapter past
	// the list's life must AddRef it first.
	~adapter_list()
	{
		for (IDXGIAdapter1 *a : adapters) {
			a->Release();
		}
	}
};

// Appends one entry per index until DXGI reports no more adapters. The list then owns each adapter
// reference.
void
enumerate(IDXGIFactory1 *factory, adapter_list &list)
{
	IDXGIAdapter1 *adapter = nullptr;
	for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; i++) {
		DXGI_ADAPTER_DESC1 desc{};
		if (FAILED(adapter->GetDesc1(&desc))) {
			// Keep the position: enumeration indices must stay those of DXGI.
			desc = DXGI_ADAPTER_DESC1{};
			desc.Flags = DXGI_ADAPTER_FLAG_SOFTWARE;
		}
		list.adapters.push_back(adapter);
		list.descs.push_back(desc_of(desc));
	}
}

struct dxgi_env
{
	adapter_list *list;
};

// Probes whether the adapter at that enumeration index can create a D3D11 device at exactly the
// one feature level asked for. No device or context is returned; only the HRESULT, as a long,
// where 0 is success.
long
dxgi_probe(void *user, uint32_t index, uint32_t feature_level)
{
	auto *env = static_cast<dxgi_env *>(user);
	// Resolved on the first probe and then kept for the process: a function-local static is
	// initialised once, and d3d11.dll is never freed. Without the DLL or its export, every probe
	// answers E_NOINTERFACE.
	static create_device_fn create = [] {
		HMODULE d3d11 = LoadLibraryA("d3d11.dll");
		return d3d11 != nullptr ? reinterpret_cast<create_device_fn>(
		                              reinterpret_cast<void *>(GetProcAddress(d3d11, "D3D11CreateDevice")))
		                        : nullptr;
	}();
	if (create == nullptr) {
		return (long)E_NOINTERFACE;
	}
	const D3D_FEATURE_LEVEL level = (D3D_FEATURE_LEVEL)feature_level;
	return (long)create(env->list->adapters[index], D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1,
	                    D3D11_SDK_VERSION, nullptr, nullptr, nullptr);
}

// The forced setting is HVN_D3D_FORCE_GPU, looked up through the debug options. The lookup fills
// buf and tells where the value came from; a null answer means no setting.
bool
dxgi_forced_setting(void *user, char *buf, size_t size, enum u_option_source *out_source)
{
	return u_debug_option_lookup("HVN_D3D_FORCE_GPU", buf, size, out_source) != nullptr;
}

// Answers true whenever an adapter scans out the panel, even if its description could not be read.
// out_has_description tells the decision whether out_desc can be trusted.
bool
dxgi_scanout(void *user, int32_t x, int32_t y, uint32_t width, uint32_t height, d3d_adapter_desc *out_desc,
             bool *out_has_description)
{
	IDXGIAdapter1 *adapter = nullptr;
	getScanoutAdapter(&adapter, x, y, width, height, U_LOGGING_INFO);
	if (adapter == nullptr) {
		return false;
	}
	DXGI_ADAPTER_DESC1 desc{};
	*out_has_description = SUCCEEDED(adapter->GetDesc1(&desc));
	*out_desc = desc_of(desc);
	adapter->Release();
	return true;
}

// Reports the first adapter in DXGI's high-performance order. It answers false when the factory
// lacks IDXGIFactory6 or that adapter cannot be described, so the comparison can say it is
// unavailable.
bool
dxgi_high_performance(void *user, d3d_adapter_desc *out_desc)
{
	// release() takes the factory's reference out of the com_ref so this function owns it, and it
	// is released by hand at the end.
	IDXGIFactory1 *factory = hvn::d3d::processFactory<IDXGIFactory1>().release();
	if (factory == nullptr) {
		return false;
	}
	bool found = false;
	IDXGIFactory6 *factory6 = nullptr;
	if (SUCCEEDED(factory->QueryInterface(__uuidof(IDXGIFactory6), reinterpret_cast<void **>(&factory6)))) {
		IDXGIAdapter1 *adapter = nullptr;
		if (SUCCEEDED(factory6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
		                                                   __uuidof(IDXGIAdapter1),
		                                                   reinterpret_cast<void **>(&adapter)))) {
			DXGI_ADAPTER_DESC1 desc{};
			found = SUCCEEDED(adapter->GetDesc1(&desc));
			*out_desc = desc_of(desc);
			adapter->Release();
		}
		factory6->Release();
	}
	factory->Release();
	return found;
}

// Reads the active display paths: the GDI name of each source and its
// adapter's LUID.
std::vector<d3d_display_path>
display_paths()
{
	std::vector<d3d_display_path> out;
	UINT32 path_count = 0, mode_count = 0;
	// Two steps: the buffer sizes first, then the query, which can lower path_count to what it
	// actually filled. A failure at either step returns no paths rather than an error.
	if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) {
		return out;
	}
	std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
	std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
	if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
	    ERROR_SUCCESS) {
		return out;
	}
	for (UINT32 i = 0; i < path_count; i++) {
		DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
		name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
		name.header.size = sizeof(name);
		name.header.adapterId = paths[i].sourceInfo.adapterId;
		name.header.id = paths[i].sourceInfo.id;
		if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) {
			continue;
		}
		d3d_display_path p{};
		// Copies at most 31 characters. The record was zero-initialised, so any characters past
		// those copied stay zero.
		wcsncpy(p.gdi_name, name.viewGdiDeviceName, 31);
		p.luid_low = paths[i].sourceInfo.adapterId.LowPart;
		p.luid_high = paths[i].sourceInfo.adapterId.HighPart;
		out.push_back(p);
	}
	return out;
}

} // namespace

extern "C" void
getScanoutAdapter(IDXGIAdapter1 **out_adapter,
                  int32_t x,
                  int32_t y,
                  uint32_t width,
                  uint32_t height,
                  enum u_logging_level verbosity)
{
	*out_adapter = nullptr;
	try {
		if (width == 0 || height == 0) {
			U_LOG_IFL_I(verbosity, "scanout: no panel dimensions reported — cannot resolve.");
			return;
		}
		// The panel's centre picks the monitor. For 3840x2160 at 10,20 that is the point
		// 1930,1100. MONITOR_DEFAULTTONEAREST gives the closest monitor when the point lies off
		// every screen.
		POINT centre = {(LONG)(x + (int32_t)(width / 2)), (LONG)(y + (int32_t)(height / 2))};
		HMONITOR monitor = MonitorFromPoint(centre, MONITOR_DEFAULTTONEAREST);
		if (monitor == nullptr) {
			U_LOG_IFL_I(verbosity, "scanout: MonitorFromPoint(%ld, %ld) found no monitor.", centre.x, centre.y);
			return;
		}
		MONITORINFOEXW info{};
		info.cbSize = sizeof(info);
		if (!GetMonitorInfoW(monitor, &info)) {
			U_LOG_IFL_I(verbosity, "scanout: GetMonitorInfoW failed for the panel's monitor.");
			return;
		}
		IDXGIFactory1 *factory = hvn::d3d::processFactory<IDXGIFactory1>().release();
		if (factory == nullptr) {
			U_LOG_IFL_I(verbosity, "scanout: DXGI factory unavailable.");
			return;
		}
		adapter_list list;
		enumerate(factory, list);
		factory->Release();

		// monitors outlives the pick because each d3d_scanout_adapter points into its vector's
		// storage. The vectors are not resized once those pointers are taken.
		std::vector<std::vector<const void *>> monitors(list.adapters.size());
		std::vector<d3d_scanout_adapter> adapters(list.adapters.size());
		for (size_t i = 0; i < list.adapters.size(); i++) {
			IDXGIOutput *output = nullptr;
			for (UINT o = 0; list.adapters[i]->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; o++) {
				DXGI_OUTPUT_DESC od{};
				// An output whose description fails still takes its slot, as a null monitor, so
				// output positions match DXGI's.
				monitors[i].push_back(SUCCEEDED(output->GetDesc(&od)) ? (const void *)od.Monitor : nullptr);
				output->Release();
			}
			adapters[i].desc = list.descs[i];
			adapters[i].output_monitors = monitors[i].data();
			adapters[i].output_count = (uint32_t)monitors[i].size();
		}
		const std::vector<d3d_display_path> paths = display_paths();
		// The pick is an index into adapters, and so into list.adapters, or negative when no
		// hardware adapter claims the monitor.
		const int32_t pick = d3d_scanout_pick(info.szDevice, monitor, paths.data(), (uint32_t)paths.size(),
		                                      adapters.data(), (uint32_t)adapters.size(), verbosity);
		if (pick >= 0) {
			// AddRef because the list's destructor drops its own reference when this scope ends.
			// The caller owns the one returned.
			list.adapters[pick]->AddRef();
			*out_adapter = list.adapters[pick];
		}
	} catch (...) {
		U_LOG_E("getScanoutAdapter: unexpected exception");
		*out_adapter = nullptr;
	}
}

// Resolves the scanout adapter only for its LUID. The adapter reference is dropped before
// returning, and the outputs are written only on success.
extern "C" bool
d3d_get_scanout_adapter_luid(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t *out_luid_low,
                             int32_t *out_luid_high)
{
	IDXGIAdapter1 *adapter = nullptr;
	getScanoutAdapter(&adapter, x, y, width, height, U_LOGGING_INFO);
	if (adapter == nullptr) {
		return false;
	}
	DXGI_ADAPTER_DESC1 desc{};
	const bool ok = SUCCEEDED(adapter->GetDesc1(&desc));
	adapter->Release();
	if (!ok) {
		return false;
	}
	*out_luid_low = desc.AdapterLuid.LowPart;
	*out_luid_high = desc.AdapterLuid.HighPart;
	return true;
}

// Every failure path returns reason "unresolved" with a null adapter. On success the caller owns
// the reference in adapter.
extern "C" d3d_render_adapter
d3d_get_render_adapter(int32_t panel_x,
                       int32_t panel_y,
                       uint32_t panel_width,
                       uint32_t panel_height,
                       uint32_t min_feature_level,
                       enum u_logging_level verbosity)
{
	d3d_render_adapter result = {nullptr, 0, 0, "unresolved", false};
	try {
		IDXGIFactory1 *factory = hvn::d3d::processFactory<IDXGIFactory1>().release();
		if (factory == nullptr) {
			U_LOG_IFL_I(verbosity, "render adapter: DXGI factory unavailable.");
			return result;
		}
		adapter_list list;
		enumerate(factory, list);
		factory->Release();

		// The callbacks reach the enumerated adapters through user, so the probe's index is the
		// same enumeration index the decision uses.
		dxgi_env user{&list};
		const d3d_render_env env = {&user, dxgi_probe, dxgi_forced_setting, dxgi_scanout, dxgi_high_performance};
		d3d_render_decision decision{};
		d3d_render_decide(list.descs.data(), (uint32_t)list.descs.size(), panel_x, panel_y, panel_width,
		                  panel_height, min_feature_level, verbosity, &env, &decision);
		if (decision.pick == D3D_RENDER_PICK_NONE) {
			return result;
		}
		IDXGIAdapter1 *chosen = nullptr;
		// A candidate is taken by its enumeration index. A scanout pick need not be in the
		// candidate list, so it is resolved again here, quietly at WARN.
		if (decision.pick == D3D_RENDER_PICK_CANDIDATE) {
			chosen = list.adapters[decision.adapter_index];
			chosen->AddRef();
		} else {
			getScanoutAdapter(&chosen, panel_x, panel_y, panel_width, panel_height, U_LOGGING_WARN);
			if (chosen == nullptr) {
				return result;
			}
		}
		// A forced choice skips the one-time comparison with DXGI's high-performance adapter.
		if (!decision.forced) {
			d3d_render_log_choice_once(&decision, &env);
		}
		result.adapter = chosen;
		result.luid_low = decision.chosen.luid_low;
		result.luid_high = decision.chosen.luid_high;
		result.reason = decision.reason;
		result.forced = decision.forced;
	} catch (...) {
		U_LOG_E("d3d_get_render_adapter: unexpected exception");
		if (result.adapter != nullptr) {
			result.adapter->Release();
		}
		// Any exception turns the answer back into the unresolved one, so the caller never sees a
		// half-filled result.
		result = {nullptr, 0, 0, "unresolved", false};
	}
	return result;
}

extern "C" bool
d3d_get_render_adapter_luid(int32_t x,
                            int32_t y,
                            uint32_t width,
                            uint32_t height,
                            uint32_t *out_luid_low,
                            int32_t *out_luid_high,
                            const char **out_reason)
{
	// Asks for feature level 11_0 at INFO. The reason is reported even when no adapter is found.
	d3d_render_adapter choice = d3d_get_render_adapter(x, y, width, height, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO);
	if (out_reason != nullptr) {
		*out_reason = choice.reason;
	}
	if (choice.adapter == nullptr) {
		return false;
	}
	// Only the LUID is wanted, so the adapter reference the choice handed over is dropped here.
	choice.adapter->Release();
	*out_luid_low = choice.luid_low;
	*out_luid_high = choice.luid_high;
	return true;
}
