// check_kelvra_pq: self-test of SDL's owned-weave bridge and of the loader
// of the PQ adapter module, and a read-only probe that tells, display by
// display, whether the adapter can create its weaver there. It changes no
// settings and presents nothing: its windows stay hidden. Exit codes: 0
// success, 1 a failed check (its message on standard error), 3 in probe
// mode when no display got a weaver.

#include "glimvex_kelvra_pq.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_gpu_glimvex.h>

#include <windows.h>
#include <d3d12.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs a self-test of the owned-weave bridge that SDL's Direct3D 12 GPU device publishes as a
// device property. In --probe mode it instead asks, for each display, whether the adapter module
// creates a weaver there. The self-test gives the bridge clear() as its weave callback and checks
// that bad requests are refused, that a failing callback is reported, and that a good weave leaves
// exact pixels in a downloaded target, at two extents with three passes each. KelvraPqHost loads
// the adapter and keeps at most one weaver, latching after a failure until release(); the probe
// and the --expect-*-unavailable modes drive it. Checks fail by throwing std::runtime_error from
// require, which main turns into a message and exit code 1.
void
require(bool condition, const std::string &message)
{
	if (!condition) {
		throw std::runtime_error(message);
	}
}

void
require_sdl(bool condition)
{
	// SDL_GetError is evaluated on every call, failing or not. Its text is SDL's last error, so
	// use this right after an SDL call that sets it.
	require(condition, SDL_GetError());
}

// Size of reason_, including the terminating null; vsnprintf cuts longer reasons.
constexpr size_t kReasonBytes = 512;

// Loads the adapter module from the program's folder and keeps one weaver.
// A failed ensure latches until release.
class KelvraPqHost
{
public:
	// Gives reason() a meaningful text before the first ensure.
	KelvraPqHost() { set_reason("PQ Platform not requested"); }
	~KelvraPqHost()
	{
		// destroy is called even when weaver_ is null. Only a 0 result counts as failed teardown,
		// and then the module is left loaded.
		if (api_ != nullptr && api_->destroy(weaver_) == 0) {
			failed_ = true;
			set_reason("PQ vendor teardown failed; resources retained");
			return; // the module stays loaded with the weaver
		}
		weaver_ = nullptr;
		forget_module();
	}
	KelvraPqHost(const KelvraPqHost &) = delete;
	KelvraPqHost &operator=(const KelvraPqHost &) = delete;

	bool
	ensure(ID3D12Device *device, HWND window)
	{
		// While a weaver is held, the answer is just the latch state; the device and window passed
		// in are not looked at.
		if (weaver_ != nullptr) {
			return !failed_;
		}
		if (failed_ || device == nullptr || window == nullptr) {
			return false;
		}
		// The latch is set before trying, so every return below except success, including a throw,
		// leaves the host failed until release().
		failed_ = true;
		try {
			// The module is loaded once and kept across release(), so after a re-arm only create
			// runs again.
			if (module_ == nullptr && !load()) {
				return false;
			}
			void *weaver = api_->create(device, reinterpret_cast<HWND__ *>(window));
			if (weaver != nullptr) {
				weaver_ = weaver;
				failed_ = false;
				set_reason("PQ weaver initialized; presentation not yet confirmed");
				return true;
			}
			// The adapter's status text explains the null create. An adapter without that export
			// gets the fallback wording that missing_runtime looks for.
			if (status_ != nullptr) {
				const char *text = status_();
				set_reason("%s", text != nullptr ? text : "Unknown PQ error");
			} else {
				set_reason("PQ adapter initialization failed (legacy adapter has no diagnostics)");
			}
			return false;
		} catch (...) {
			set_reason("PQ adapter loader/factory threw an exception");
			forget_module();
			return false;
		}
	}

	void
	release()
	{
		// A nonzero destroy result, or no api bound, re-arms by clearing the weaver and the latch.
		// A 0 result keeps both, so ensure keeps returning false.
		if (api_ == nullptr || api_->destroy(weaver_) != 0) {
			weaver_ = nullptr;
			failed_ = false;
			return;
		}
		failed_ = true;
		set_reason("PQ vendor teardown failed; resources retained");
	}

	const char *
	reason() const
	{
		return reason_;
	}
	bool
	holds_weaver() const
	{
		return weaver_ != nullptr;
	}
	bool
	latched() const
	{
		return failed_;
	}

private:
	void
	set_reason(const char *format, ...)
	{
		va_list args;
		va_start(args, format);
		vsnprintf(reason_, sizeof(reason_), format, args);
		va_end(args);
	}

	// "%s (Windows error %lu)" when the system gave a code.
	void
	set_reason_error(const char *text, DWORD error)
	{
		if (error != 0) {
			set_reason("%s (Windows error %lu)", text, (unsigned long)error);
		} else {
			set_reason("%s", text);
		}
	}

	bool
	load()
	{
		// 32768 wide characters covers the longest extended-length path. GetModuleFileNameW
		// returns the full buffer size when it truncates, hence n >= size.
		std::vector<wchar_t> path(32768);
		DWORD n = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size());
		if (n == 0 || n >= path.size()) {
			set_reason_error("Cannot locate executable directory", GetLastError());
			return false;
		}
		std::wstring folder(path.data(), n);
		// Keeps everything up to the last separator: C:\games\probe.exe becomes C:\games\. With no
		// separator, npos + 1 wraps to 0 and the folder is empty.
		folder.erase(folder.find_last_of(L"\\/") + 1);
		std::wstring module = folder + L"glimvex_kelvra_pq.dll";
		// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR resolves the adapter's own dependencies from its folder
		// first, then from the default directories.
		module_ = LoadLibraryExW(module.c_str(), nullptr,
		                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
		if (module_ == nullptr) {
			set_reason_error("Cannot load glimvex_kelvra_pq.dll or its dependencies", GetLastError());
			return false;
		}
		auto get_api = reinterpret_cast<glimvex_kelvra_pq_get_api_fn>(
		    reinterpret_cast<void *>(GetProcAddress(module_, "glimvex_kelvra_pq_get_api")));
		// Only version 1 is requested. status_ is optional and stays null when the module does not
		// export it.
		const glimvex_kelvra_pq_api *api = get_api != nullptr ? get_api(1) : nullptr;
		status_ = reinterpret_cast<glimvex_kelvra_pq_status_fn>(
		    reinterpret_cast<void *>(GetProcAddress(module_, "glimvex_kelvra_pq_status")));
		// The size test comes before the entry pointers, so a shorter table is rejected before
		// they are read.
		if (api == nullptr || api->version != 1 || api->size < 32 || api->create == nullptr ||
		    api->weave == nullptr || api->destroy == nullptr) {
			set_reason("Incompatible PQ adapter C ABI");
			forget_module();
			return false;
		}
		api_ = api;
		return true;
	}

	void
	forget_module()
	{
		// api_ and status_ came from the module, so they are cleared along with it.
		api_ = nullptr;
		status_ = nullptr;
		if (module_ != nullptr) {
			FreeLibrary(module_);
			module_ = nullptr;
		}
	}

	HMODULE module_ = nullptr;
	const glimvex_kelvra_pq_api *api_ = nullptr;
	glimvex_kelvra_pq_status_fn status_ = nullptr;
	// Opaque weaver from api_->create, only ever passed back to api_->destroy.
	void *weaver_ = nullptr;
	// The latch: true after a failed ensure or a failed teardown.
	bool failed_ = false;
	char reason_[kReasonBytes] = {};
};

// The self-test's weave callback data.
struct clear_data
{
	ID3D12Device *device;
	ID3D12DescriptorHeap *heap; // one render-target descriptor
	uint32_t calls;             // calls that reached the clear
	bool fail;                  // report failure after clearing
};

// Compared both as a DXGI_FORMAT and as the raw format argument the bridge passes.
constexpr uint32_t kBgra8 = 87;

// Stands in for the adapter's weave: clears the target to a known colour
// when the request is what a weave accepts.
bool SDLCALL
clear(void *user_data, ID3D12GraphicsCommandList *list, ID3D12Resource *source, ID3D12Resource *target, uint32_t width,
      uint32_t height, uint32_t format)
{
	auto *data = static_cast<clear_data *>(user_data);
	D3D12_RESOURCE_DESC s = source->GetDesc();
	D3D12_RESOURCE_DESC t = target->GetDesc();
	// Accepts only a distinct source twice the target's width, both at the same height, both
	// kBgra8, and format kBgra8. For example, a 64 by 32 target needs a 128 by 32 source.
	if (source == target || s.Width != 2ull * width || s.Height != height || t.Width != width || t.Height != height ||
	    s.Format != (DXGI_FORMAT)kBgra8 || t.Format != (DXGI_FORMAT)kBgra8 || format != kBgra8) {
		return false;
	}
	// The single descriptor is rewritten on each call, so one heap slot serves every target.
	D3D12_CPU_DESCRIPTOR_HANDLE rtv = data->heap->GetCPUDescriptorHandleForHeapStart();
	data->device->CreateRenderTargetView(target, nullptr, rtv);
	// Red 64, green 128, blue 191 out of 255. In the BGRA target these read back as bytes
	// 191,128,64,255, the values weave_extent compares.
	const float colour[4] = {64.0f / 255.0f, 128.0f / 255.0f, 191.0f / 255.0f, 1.0f};
	list->ClearRenderTargetView(rtv, colour, 0, nullptr);
	data->calls++;
	// calls counts the clear even when fail is set, so a forced failure still leaves work recorded
	// on the list.
	return !data->fail;
}

SDL_GPUDevice *
create_d3d12_device()
{
	SDL_GPUDevice *device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_DXIL, false, "direct3d12");
	require_sdl(device != nullptr);
	return device;
}

struct bridge
{
	ID3D12Device *device;
	const glimvex_d3d12_owned_weave_bridge *weave;
};

bridge
take_bridge(SDL_GPUDevice *device)
{
	SDL_PropertiesID props = SDL_GetGPUDeviceProperties(device);
	bridge b;
	b.device = static_cast<ID3D12Device *>(SDL_GetPointerProperty(props, GLIMVEX_PROP_D3D12_DEVICE, nullptr));
	b.weave = static_cast<const glimvex_d3d12_owned_weave_bridge *>(
	    SDL_GetPointerProperty(props, GLIMVEX_PROP_D3D12_OWNED_WEAVE, nullptr));
	// Version 1 and a non-null OwnedWeave are required before the bridge is used.
	require(b.device != nullptr && b.weave != nullptr && b.weave->version == 1 && b.weave->OwnedWeave != nullptr,
	        "Owned-weave bridge missing");
	return b;
}

SDL_GPUTexture *
make_texture(SDL_GPUDevice *device, uint32_t width, uint32_t height, SDL_GPUTextureFormat format)
{
	SDL_GPUTextureCreateInfo info = {};
	info.type = SDL_GPU_TEXTURETYPE_2D;
	info.format = format;
	// Sampler plus colour-target usage, so the same helper makes both sources and targets.
	info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
	info.width = width;
	info.height = height;
	info.layer_count_or_depth = 1;
	info.num_levels = 1;
	info.sample_count = SDL_GPU_SAMPLECOUNT_1;
	SDL_GPUTexture *texture = SDL_CreateGPUTexture(device, &info);
	require_sdl(texture != nullptr);
	return texture;
}

// Waits for a fence with a deadline (SDL's own wait has none).
void
wait_fence(SDL_GPUDevice *device, SDL_GPUFence *fence)
{
	// A 20000 ms deadline with the fence polled every millisecond; a timeout throws while the
	// fence is still held.
	const Uint64 deadline = SDL_GetTicks() + 20000;
	while (!SDL_QueryGPUFence(device, fence)) {
		require(SDL_GetTicks() < deadline, "GPU fence did not signal within 20 s");
		SDL_Delay(1);
	}
	SDL_ReleaseGPUFence(device, fence);
}

HWND
native_window(SDL_Window *window)
{
	return static_cast<HWND>(
	    SDL_GetPointerProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_WIN32_HWND_POINTER, nullptr));
}

int
probe_displays(SDL_GPUDevice *device, ID3D12Device *native)
{
	int count = 0;
	SDL_DisplayID *displays = SDL_GetDisplays(&count);
	require_sdl(displays != nullptr && count > 0);
	int initialized = 0;
	for (int i = 0; i < count; i++) {
		SDL_Window *window = SDL_CreateWindow("PQ display probe", 64, 32, SDL_WINDOW_HIDDEN);
		require_sdl(window != nullptr);
		// Centring the hidden window on display i is what ties this probe round to that display.
		SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED_DISPLAY(displays[i]),
		                      SDL_WINDOWPOS_CENTERED_DISPLAY(displays[i]));
		const char *name = SDL_GetDisplayName(displays[i]);
		{
			// A fresh host per display, so one display's latched failure does not block the next;
			// its scope ends before the window is destroyed.
			KelvraPqHost host;
			const bool ok = host.ensure(native, native_window(window));
			initialized += ok ? 1 : 0;
			printf("Display %d (%s): %s%s\n", i + 1, name != nullptr ? name : "", ok ? "factory initialized: " : "unavailable: ",
			       host.reason());
			host.release();
		}
		SDL_DestroyWindow(window);
	}
	SDL_free(displays);
	// The probe tears down the device and SDL itself, because run returns its result directly.
	SDL_WaitForGPUIdle(device);
	SDL_DestroyGPUDevice(device);
	SDL_Quit();
	printf("Factory probe only: no game image or native weave was presented; no settings changed.\n");
	fflush(stdout);
	return initialized > 0 ? 0 : 3;
}

// The owned weave at one extent, three times, with its rejections; then a
// weave into a cancelled command buffer. Returns the exact outputs.
int
weave_extent(SDL_GPUDevice *device, const bridge &b, clear_data &data, uint32_t w, uint32_t h)
{
	// For a 64 by 32 extent: a 128 by 32 source, a 64 by 32 target, and a same-size RGBA texture
	// used only to be rejected.
	SDL_GPUTexture *source = make_texture(device, 2 * w, h, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM);
	SDL_GPUTexture *target = make_texture(device, w, h, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM);
	SDL_GPUTexture *rgba = make_texture(device, w, h, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
	SDL_GPUTransferBufferCreateInfo tinfo = {};
	tinfo.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
	// Four bytes per pixel: 64 * 32 * 4 = 8192 bytes at the first extent.
	tinfo.size = w * h * 4;
	SDL_GPUTransferBuffer *download = SDL_CreateGPUTransferBuffer(device, &tinfo);
	require_sdl(download != nullptr);

	int exact = 0;
	for (int iteration = 0; iteration < 3; iteration++) {
		SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
		require_sdl(cb != nullptr);
		// Snapshot of calls, to show that the three rejected requests did not count.
		const uint32_t calls = data.calls;
		require(!b.weave->OwnedWeave(cb, source, source, w, h, clear, &data), "Aliased weave accepted");
		require(!b.weave->OwnedWeave(cb, source, rgba, w, h, clear, &data), "RGBA weave accepted");
		// w - 1 gives an odd width that no longer matches the source: 2 * 63 = 126 against 128.
		require(!b.weave->OwnedWeave(cb, source, target, w - 1, h, clear, &data), "Odd extent accepted");
		require(data.calls == calls, "Invalid request reached callback");
		// fail makes clear report failure after clearing, and the bridge must pass that failure
		// back as false.
		data.fail = true;
		require(!b.weave->OwnedWeave(cb, source, target, w, h, clear, &data), "Callback failure lost");
		data.fail = false;
		// The accepted weave comes last, so the downloaded target holds its clear.
		require_sdl(b.weave->OwnedWeave(cb, source, target, w, h, clear, &data));

		SDL_GPUCopyPass *copy = SDL_BeginGPUCopyPass(cb);
		require_sdl(copy != nullptr);
		SDL_GPUTextureRegion region = {};
		region.texture = target;
		region.w = w;
		region.h = h;
		region.d = 1;
		SDL_GPUTextureTransferInfo destination = {};
		destination.transfer_buffer = download;
		SDL_DownloadFromGPUTexture(copy, &region, &destination);
		SDL_EndGPUCopyPass(copy);
		SDL_GPUFence *fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
		require_sdl(fence != nullptr);
		wait_fence(device, fence);

		const auto *pixels = static_cast<const uint8_t *>(SDL_MapGPUTransferBuffer(device, download, false));
		require_sdl(pixels != nullptr);
		// Every pixel must read exactly 191,128,64,255 in BGRA order; the first mismatch is
		// printed and stops the test.
		for (uint32_t p = 0; p < w * h; p++) {
			const uint8_t *px = pixels + 4 * p;
			if (px[0] != 191 || px[1] != 128 || px[2] != 64 || px[3] != 255) {
				fprintf(stderr, "extent=%ux%u iteration=%d pixel=%u BGRA=%u,%u,%u,%u\n", w, h, iteration, p, px[0],
				        px[1], px[2], px[3]);
				// Unmapped before throwing, so the transfer buffer is not left mapped.
				SDL_UnmapGPUTransferBuffer(device, download);
				throw std::runtime_error("Owned BGRA weave pixels/state restoration failed");
			}
		}
		SDL_UnmapGPUTransferBuffer(device, download);
		// One exact pass, so the function returns 3 or throws.
		exact++;
	}

	// A weave recorded into a command buffer that is then cancelled must still be accepted and
	// still let SDL cancel the buffer.
	SDL_GPUCommandBuffer *cancelled = SDL_AcquireGPUCommandBuffer(device);
	require_sdl(cancelled != nullptr);
	require_sdl(b.weave->OwnedWeave(cancelled, source, target, w, h, clear, &data));
	require_sdl(SDL_CancelGPUCommandBuffer(cancelled));

	SDL_ReleaseGPUTransferBuffer(device, download);
	SDL_ReleaseGPUTexture(device, rgba);
	SDL_ReleaseGPUTexture(device, target);
	SDL_ReleaseGPUTexture(device, source);
	return exact;
}

// Textures of another SDL device are refused before the callback runs.
void
foreign_devices(SDL_GPUDevice *device, const bridge &b, clear_data &data)
{
	// A second D3D12 device, whose textures must be refused when mixed with this device's.
	SDL_GPUDevice *other = create_d3d12_device();
	SDL_GPUTexture *wide[2] = {make_texture(device, 128, 32, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM),
	                           make_texture(other, 128, 32, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM)};
	SDL_GPUTexture *narrow[2] = {make_texture(device, 64, 32, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM),
	                             make_texture(other, 64, 32, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM)};
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
	require_sdl(cb != nullptr);
	const uint32_t calls = data.calls;
	// The sizes are otherwise valid (128 by 32 source, 64 by 32 target), so only the device
	// mismatch is left to cause the refusal.
	require(!b.weave->OwnedWeave(cb, wide[0], narrow[1], 64, 32, clear, &data), "Foreign-device target accepted");
	require(!b.weave->OwnedWeave(cb, wide[1], narrow[0], 64, 32, clear, &data), "Foreign-device source accepted");
	require(data.calls == calls, "Foreign-device texture reached callback");
	require_sdl(SDL_CancelGPUCommandBuffer(cb));
	SDL_ReleaseGPUTexture(device, wide[0]);
	SDL_ReleaseGPUTexture(device, narrow[0]);
	SDL_ReleaseGPUTexture(other, wide[1]);
	SDL_ReleaseGPUTexture(other, narrow[1]);
	SDL_WaitForGPUIdle(other);
	SDL_DestroyGPUDevice(other);
}

// The adapter on a machine without the maker's runtime: it loads, keeps its
// contract, fails to create and re-arms.
void
missing_runtime(ID3D12Device *native, bool legacy)
{
	// Takes its own reference to the adapter beside the program, by bare name, to check its
	// exports directly.
	HMODULE module = LoadLibraryExW(L"glimvex_kelvra_pq.dll", nullptr,
	                                LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
	require(module != nullptr, "Adapter did not load; missing-runtime test must exercise the real adapter");
	auto get_api = reinterpret_cast<glimvex_kelvra_pq_get_api_fn>(
	    reinterpret_cast<void *>(GetProcAddress(module, "glimvex_kelvra_pq_get_api")));
	auto status = reinterpret_cast<glimvex_kelvra_pq_status_fn>(
	    reinterpret_cast<void *>(GetProcAddress(module, "glimvex_kelvra_pq_status")));
	// A legacy adapter must lack the status export; any other must export one that returns
	// non-empty text.
	const bool contract = legacy ? status == nullptr
	                             : status != nullptr && status() != nullptr && status()[0] != '\0';
	require(contract, "Expected old/no-status or new/diagnostic adapter export contract differs");
	const glimvex_kelvra_pq_api *api = get_api != nullptr ? get_api(1) : nullptr;
	// Version 1 must be offered, version 2 refused, and the table must be exactly 32 bytes.
	require(get_api != nullptr && get_api(2) == nullptr && api != nullptr && api->version == 1 && api->size == 32,
	        "Adapter C ABI/version invalid");
	// A null device and window must create nothing, and destroying null must report success with a
	// nonzero result.
	require(api->create(nullptr, nullptr) == nullptr && api->destroy(nullptr) != 0,
	        "Adapter null creation/cleanup contract failed");

	SDL_Window *window = SDL_CreateWindow("PQ optional runtime check", 64, 32, SDL_WINDOW_HIDDEN);
	require_sdl(window != nullptr);
	HWND hwnd = native_window(window);
	{
		KelvraPqHost host;
		// Three rounds show that release() re-arms: each ensure tries again and fails with a
		// propagated reason.
		for (int i = 0; i < 3; i++) {
			require(!host.ensure(native, hwnd), "Unexpected PQ display/runtime; do not run this mode on PQ hardware");
			const std::string reason = host.reason();
			// The reason mentions the legacy adapter exactly when the adapter has no status
			// export, since that is the host's fallback text.
			require(!reason.empty() && (reason.find("legacy adapter") != std::string::npos) == legacy,
			        "Native/legacy adapter failure reason was not propagated through the loader");
			printf("PQ unavailable reason: %s\n", reason.c_str());
			host.release();
		}
		require(!host.holds_weaver() || host.latched(), "Unavailable PQ host retained");
		SDL_DestroyWindow(window);
		FreeLibrary(module);
		printf("Optional adapter missing-runtime creation/re-arm passed\n");
	}
}

int
run(int argc, char **argv)
{
	// No argument runs the self-test; --probe, --expect-unavailable and
	// --expect-legacy-unavailable select the other modes.
	const std::string mode = argc > 1 ? argv[1] : "";
	require_sdl(SDL_Init(SDL_INIT_VIDEO));
	SDL_GPUDevice *device = create_d3d12_device();
	const bridge b = take_bridge(device);
	if (mode == "--probe") {
		return probe_displays(device, b.device);
	}

	clear_data data = {b.device, nullptr, 0, false};
	D3D12_DESCRIPTOR_HEAP_DESC heap = {};
	heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	heap.NumDescriptors = 1;
	// One render-target descriptor for clear, released by release_heap if anything below throws.
	require(SUCCEEDED(b.device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&data.heap))), "RTV allocation failed");
	struct heap_release
	{
		clear_data &d;
		~heap_release()
		{
			if (d.heap != nullptr) {
				d.heap->Release();
				d.heap = nullptr;
			}
		}
	} release_heap{data};

	int exact = 0;
	// Two extents, so the same bridge is exercised again after a resize.
	const uint32_t extents[2][2] = {{64, 32}, {128, 48}};
	for (const auto &extent : extents) {
		exact += weave_extent(device, b, data, extent[0], extent[1]);
	}
	foreign_devices(device, b, data);
	if (mode == "--expect-unavailable" || mode == "--expect-legacy-unavailable") {
		missing_runtime(b.device, mode == "--expect-legacy-unavailable");
	}
	SDL_WaitForGPUIdle(device);
	// Released once the device is idle. Setting data.heap to null leaves release_heap nothing to
	// do.
	data.heap->Release();
	data.heap = nullptr;
	SDL_DestroyGPUDevice(device);
	SDL_Quit();
	printf("Owned PQ weave: %d exact BGRA outputs, repeated/resize, rejection (including foreign devices), "
	       "callback-failure restoration and cancellation passed\n",
	       exact);
	return 0;
}

} // namespace

int
main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::exception &e) {
		fprintf(stderr, "%s\n", e.what());
		return 1;
	}
}
