// The OpenGL client's WGL_NV_DX_interop2 import (comp_gl_client.h): the
// service's shared D3D11 textures opened on a D3D11 device of the client's
// own, on the adapter the service names, each with a staging texture that
// OpenGL renders into through the interop; at release the staging texture
// is copied into the shared one. C++ exceptions end at these functions.
#include "comp_gl_client.h"

#include "comp_client_host_ring.h"
#include "ogl_import.h"

#include "d3d_com.hpp"
#include "d3d_helpers.hpp"
#include "os_time.h"
#include "u_logging.h"

#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <exception>
#include <new>

using hvn::d3d::com_release;

namespace {

// Pointer types for the WGL_NV_DX_interop2 entry points; lock and unlock share one signature, so a
// single type serves both.
typedef HANDLE(WINAPI *open_device_fn)(void *dx_device);
typedef BOOL(WINAPI *close_device_fn)(HANDLE device);
typedef HANDLE(WINAPI *register_object_fn)(HANDLE device, void *dx_object, GLuint name, GLenum type, GLenum access);
typedef BOOL(WINAPI *unregister_object_fn)(HANDLE device, HANDLE object);
typedef BOOL(WINAPI *lock_objects_fn)(HANDLE device, GLint count, HANDLE *objects);

constexpr GLenum k_access_read_write = 0x0001; // WGL_ACCESS_READ_WRITE_NV

// The process-wide table of interop entry points. `looked` is set on the first lookup whether it
// succeeds or not; after that, `open` being non-null is the sole sign that the extension is
// usable.
struct interop_functions
{
	bool looked = false;
	open_device_fn open = nullptr;
	close_device_fn close = nullptr;
	register_object_fn reg = nullptr;
	unregister_object_fn unreg = nullptr;
	lock_objects_fn lock = nullptr;
	lock_objects_fn unlock = nullptr;
};

interop_functions g_interop;

} // namespace

// Per-swapchain interop state, one slot per image. `shared` is the service's texture opened from
// its handle. `staging` is the texture GL draws into. `keyed_mutex` is present only when the
// shared texture has one. `object` is the registration tying `staging` to the GL texture name.
// Only the first `image_count` slots are filled.
struct client_gl_d3d11_interop
{
	ID3D11Device *device = nullptr;
	ID3D11Device1 *device1 = nullptr;
	ID3D11DeviceContext *context = nullptr;
	HANDLE interop_device = nullptr;
	ID3D11Texture2D *shared[KVB_MAX_SWAPCHAIN_IMAGES] = {};
	ID3D11Texture2D *staging[KVB_MAX_SWAPCHAIN_IMAGES] = {};
	IDXGIKeyedMutex *keyed_mutex[KVB_MAX_SWAPCHAIN_IMAGES] = {};
	HANDLE object[KVB_MAX_SWAPCHAIN_IMAGES] = {};
	uint32_t image_count = 0;
	int64_t last_skip_warning_ns = 0;
};

extern "C" bool
load_wgl_dx_interop_functions(void)
{
	// Later calls answer from the cache without calling wglGetProcAddress again.
	if (g_interop.looked) {
		return g_interop.open != nullptr;
	}
	g_interop.looked = true;
	// wglGetProcAddress answers for the GL context current at this first call, and its results are
	// kept for the whole process.
	g_interop.open = reinterpret_cast<open_device_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXOpenDeviceNV")));
	g_interop.close = reinterpret_cast<close_device_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXCloseDeviceNV")));
	g_interop.reg = reinterpret_cast<register_object_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXRegisterObjectNV")));
	g_interop.unreg = reinterpret_cast<unregister_object_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXUnregisterObjectNV")));
	g_interop.lock = reinterpret_cast<lock_objects_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXLockObjectsNV")));
	g_interop.unlock = reinterpret_cast<lock_objects_fn>(reinterpret_cast<void *>(wglGetProcAddress("wglDXUnlockObjectsNV")));
	const bool all = g_interop.open != nullptr && g_interop.close != nullptr && g_interop.reg != nullptr &&
	                 g_interop.unreg != nullptr && g_interop.lock != nullptr && g_interop.unlock != nullptr;
	if (!all) {
		U_LOG_E("WGL_NV_DX_interop2 not available");
		// Clearing `open` alone makes every later call return false. The other pointers may stay
		// set, and destroy checks `unreg` and `close` on their own.
		g_interop.open = nullptr;
	}
	return all;
}

extern "C" void
client_gl_d3d11_interop_destroy(client_gl_swapchain *sc, bool context_current)
{
	// A null interop returns at once, and the pointer is nulled at the end, so a second call does
	// nothing.
	client_gl_d3d11_interop *x = sc->interop;
	if (x == nullptr) {
		return;
	}
	try {
		// Walks every slot rather than `image_count`, so slots filled before a failed create are
		// released too.
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			// Unregistering needs the GL context current. With `context_current` false, the object
			// handles are dropped without being unregistered.
			if (x->object[i] != nullptr && context_current && g_interop.unreg != nullptr) {
				g_interop.unreg(x->interop_device, x->object[i]);
			}
			x->object[i] = nullptr;
			// Interop objects are unregistered before the D3D textures they wrap are released, and
			// the interop device is closed before the D3D11 device.
			com_release(x->keyed_mutex[i]);
			com_release(x->staging[i]);
			com_release(x->shared[i]);
		}
		if (x->interop_device != nullptr && g_interop.close != nullptr) {
			g_interop.close(x->interop_device);
		}
		com_release(x->context);
		com_release(x->device1);
		com_release(x->device);
	} catch (...) {
		U_LOG_E("client_gl_d3d11_interop_destroy: caught an exception");
	}
	// Deleted outside the try, so the state is freed even when an exception cut the releases
	// short.
	delete x;
	sc->interop = nullptr;
}

namespace {

// The interop device on the adapter the service names (its textures open
// only there), else on the default adapter.
HRESULT
make_device(client_gl_win32_compositor *w, client_gl_d3d11_interop *x)
{
	hvn::d3d::com_ref<IDXGIAdapter> adapter;
	if (w->service_luid_valid) {
		LUID luid;
		// The 8-byte `service_luid` is copied byte for byte into a LUID.
		memcpy(&luid, w->service_luid, sizeof(luid));
		adapter = hvn::d3d::getAdapterByLUID(luid, U_LOGGING_WARN);
	}
	// D3D11CreateDevice takes DRIVER_TYPE_UNKNOWN with an explicit adapter and HARDWARE with none.
	// If the LUID lookup gives no adapter, the default hardware adapter is used.
	const D3D_DRIVER_TYPE driver = adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE;
	return D3D11CreateDevice(adapter.get(), driver, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &x->device, nullptr,
	                         &x->context);
}

client_gl_swapchain *
create_steps(client_gl_compositor *c, const kvb_swapchain_create_info *info, kvb_swapchain_native *native,
             client_gl_swapchain **out_sc)
{
	// The cast holds only for a Win32 compositor, whose first member is the base compositor.
	auto *w = reinterpret_cast<client_gl_win32_compositor *>(c);
	if (!load_wgl_dx_interop_functions()) {
		U_LOG_E("WGL_NV_DX_interop2 required but not available");
		return nullptr;
	}
	uint32_t target = 0, binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);
	auto *sc = static_cast<client_gl_swapchain *>(calloc(1, sizeof(client_gl_swapchain)));
	if (sc == nullptr) {
		return nullptr;
	}
	// One reference, held by the caller.
	sc->base.reference = 1;
	sc->base.image_count = native->base.image_count;
	sc->target = target;
	sc->c = c;
	sc->interop = new client_gl_d3d11_interop();
	client_gl_d3d11_interop *x = sc->interop;
	// `fail` passes true, so registered objects are unregistered. It then deletes any GL names
	// already generated and frees `sc`; the native swapchain is left as it is.
	auto fail = [&]() -> client_gl_swapchain * {
		client_gl_d3d11_interop_destroy(sc, true);
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			if (sc->images[i] != 0) {
				glDeleteTextures(1, &sc->images[i]);
			}
		}
		free(sc);
		return nullptr;
	};
	HRESULT hr = make_device(w, x);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create D3D11 device for GL interop: 0x%08lx", (unsigned long)hr);
		return fail();
	}
	// OpenSharedResource1 exists only on ID3D11Device1.
	hr = x->device->QueryInterface(__uuidof(ID3D11Device1), reinterpret_cast<void **>(&x->device1));
	if (FAILED(hr)) {
		U_LOG_E("Failed to get ID3D11Device1: 0x%08lx", (unsigned long)hr);
		return fail();
	}
	x->interop_device = g_interop.open(x->device);
	if (x->interop_device == nullptr) {
		U_LOG_E("wglDXOpenDeviceNV failed: %lu", (unsigned long)GetLastError());
		return fail();
	}
	x->image_count = native->base.image_count;
	// Names for all images are generated up front; slots past `image_count` stay 0.
	glGenTextures((GLsizei)x->image_count, sc->images);
	for (uint32_t i = 0; i < x->image_count; i++) {
		HANDLE h = static_cast<HANDLE>(native->images[i].handle);
		if (h == nullptr || h == INVALID_HANDLE_VALUE) {
			U_LOG_E("Invalid NT handle for image %u", i);
			return fail();
		}
		hr = x->device1->OpenSharedResource1(h, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(&x->shared[i]));
		if (FAILED(hr)) {
			U_LOG_E("OpenSharedResource1 failed for image %u: 0x%08lx", i, (unsigned long)hr);
			return fail();
		}
		// The keyed mutex is optional. Without one, release copies with no synchronization step.
		if (FAILED(x->shared[i]->QueryInterface(__uuidof(IDXGIKeyedMutex),
		                                         reinterpret_cast<void **>(&x->keyed_mutex[i])))) {
			x->keyed_mutex[i] = nullptr;
		}
		// The native handle is cleared as soon as this image's shared texture is open, before its
		// staging texture exists.
		native->images[i].handle = nullptr;
		D3D11_TEXTURE2D_DESC desc;
		x->shared[i]->GetDesc(&desc);
		// The staging texture takes the shared texture's size, format and mips, which CopyResource
		// requires. It is bound for rendering and sampling, and has no misc flags, so it is
		// neither shared nor keyed.
		desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
		desc.MiscFlags = 0;
		hr = x->device->CreateTexture2D(&desc, nullptr, &x->staging[i]);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create staging texture for image %u: 0x%08lx", i, (unsigned long)hr);
			return fail();
		}
		// The staging texture, not the shared one, is registered under the GL name; GL renders
		// into it as a GL_TEXTURE_2D.
		x->object[i] = g_interop.reg(x->interop_device, x->staging[i], sc->images[i], GL_TEXTURE_2D,
		                             k_access_read_write);
		if (x->object[i] == nullptr) {
			U_LOG_E("wglDXRegisterObjectNV failed for image %u: %lu", i, (unsigned long)GetLastError());
			return fail();
		}
	}
	// Each object starts locked so GL can draw before the first release. Release unlocks it,
	// copies and locks it again. A failed lock is only logged.
	for (uint32_t i = 0; i < x->image_count; i++) {
		if (!g_interop.lock(x->interop_device, 1, &x->object[i])) {
			U_LOG_E("Initial wglDXLockObjectsNV failed for image %u: %lu", i, (unsigned long)GetLastError());
		}
	}
	sc->base.acquire_image = nullptr; // the native acquire
	// Takes the context mutex, makes the context current, copies, and forwards the release to the
	// native swapchain only on success. The copy therefore lands before the service gets the
	// image. A failed context begin or copy returns without releasing the native image.
	sc->base.release_image = [](kvb_swapchain *xsc, uint32_t index) -> kvb_result {
		auto *s = reinterpret_cast<client_gl_swapchain *>(xsc);
		client_gl_compositor *owner = s->c;
		os_mutex_lock(&owner->context_mutex);
		kvb_result ret = owner->context_begin(owner);
		if (ret == KVB_SUCCESS) {
			ret = client_gl_d3d11_interop_release(s, index);
			owner->context_end(owner);
		}
		os_mutex_unlock(&owner->context_mutex);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
		return kvb_swapchain_release_image(s->xscn, index);
	};
	U_LOG_W("GL/D3D11 interop swapchain created: %u images, %ux%u via WGL_NV_DX_interop2", x->image_count,
	        info->width, info->height);
	*out_sc = sc;
	return sc;
}

} // namespace

extern "C" client_gl_swapchain *
client_gl_d3d11_swapchain_create(client_gl_compositor *c,
                                 const kvb_swapchain_create_info *info,
                                 kvb_swapchain_native *native,
                                 client_gl_swapchain **out_sc)
{
	// Any exception from the steps becomes a null result.
	try {
		return create_steps(c, info, native, out_sc);
	} catch (const std::exception &e) {
		U_LOG_E("client_gl_d3d11_swapchain_create: %s", e.what());
	} catch (...) {
		U_LOG_E("client_gl_d3d11_swapchain_create: caught an exception");
	}
	return nullptr;
}

extern "C" kvb_result
client_gl_d3d11_interop_release(client_gl_swapchain *sc, uint32_t index)
{
	client_gl_d3d11_interop *x = sc->interop;
	// A missing interop or an out-of-range index counts as success, so the native release still
	// goes ahead.
	if (x == nullptr || index >= x->image_count) {
		return KVB_SUCCESS;
	}
	try {
		// GL work is flushed before unlocking hands the staging texture back to D3D11.
		glFlush();
		if (!g_interop.unlock(x->interop_device, 1, &x->object[index])) {
			U_LOG_E("wglDXUnlockObjectsNV failed for image %u: %lu", index, (unsigned long)GetLastError());
		}
		if (x->staging[index] != nullptr && x->shared[index] != nullptr) {
			bool owned = true;
			if (x->keyed_mutex[index] != nullptr) {
				// Acquires with key 0 and a 100 ms wait; only S_OK counts as owning the mutex.
				const HRESULT hr = x->keyed_mutex[index]->AcquireSync(0, 100);
				owned = hr == S_OK;
				// comp_client_rate_limit keeps its last warning time in `last_skip_warning_ns`.
				if (!owned && comp_client_rate_limit(&x->last_skip_warning_ns, os_monotonic_get_ns())) {
					U_LOG_W("GL interop: AcquireSync(0, 100 ms) on image %u gave 0x%08lx; the copy is skipped", index,
					        (unsigned long)hr);
				}
			}
			if (owned) {
				// The copy runs on the immediate context. ReleaseSync(0) leaves key 0 for the next
				// acquirer.
				x->context->CopyResource(x->shared[index], x->staging[index]);
				if (x->keyed_mutex[index] != nullptr) {
					x->keyed_mutex[index]->ReleaseSync(0);
				}
			}
		}
		// The object is locked again whether or not the copy ran, so GL can draw the next frame.
		if (!g_interop.lock(x->interop_device, 1, &x->object[index])) {
			U_LOG_E("wglDXLockObjectsNV (re-lock) failed for image %u: %lu", index, (unsigned long)GetLastError());
		}
	} catch (const std::exception &e) {
		U_LOG_E("client_gl_d3d11_interop_release: %s", e.what());
		return KVB_ERROR_OPENGL;
	} catch (...) {
		U_LOG_E("client_gl_d3d11_interop_release: caught an exception");
		return KVB_ERROR_OPENGL;
	}
	return KVB_SUCCESS;
}
