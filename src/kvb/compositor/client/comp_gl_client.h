// The OpenGL client compositors: a base that speaks OpenGL internal formats,
// inverts flip_y (OpenGL rows run bottom-up), brackets every GL call with
// the application's context made current under context_mutex and finishes
// the GL work at commit; and the Win32 compositor that loads the entry
// points for the application's WGL context and chooses how swapchain images
// come in: WGL_NV_DX_interop2 (the service's shared D3D11 textures, copied
// from a GL-rendered staging texture at release), GL_EXT_memory_object_win32
// (the service's memory as texture storage), or, on the host-memory road,
// textures of the application's own read back at release into a pixel-pack
// buffer and copied into the swapchain's ring.
#pragma once

#include "comp_client_forward.h"
#include "comp_client_host_ring.h"
#include "ipc_transport.h"
#include "kvb_compositor.h"
#include "ogl_loader.h"
#include "os/os_threading.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct client_gl_compositor;
struct client_gl_swapchain;
struct comp_d3d_transparent_presenter;

typedef kvb_result (*client_gl_context_begin_locked_fn)(struct client_gl_compositor *c);
typedef void (*client_gl_context_end_locked_fn)(struct client_gl_compositor *c);
typedef struct client_gl_swapchain *(*client_gl_swapchain_create_fn)(struct client_gl_compositor *c,
                                                                      const kvb_swapchain_create_info *info,
                                                                      kvb_swapchain_native *xscn_native,
                                                                      struct client_gl_swapchain **out_sc);
typedef kvb_result (*client_gl_insert_fence_fn)(struct client_gl_compositor *c, kvb_native_handle *out_handle);

// The entry points past OpenGL 1.1 the client itself calls.
struct client_gl_functions
{
	PFNGLGENBUFFERSPROC GenBuffers;
	PFNGLDELETEBUFFERSPROC DeleteBuffers;
	PFNGLBINDBUFFERPROC BindBuffer;
	PFNGLBUFFERDATAPROC BufferData;
	PFNGLMAPBUFFERRANGEPROC MapBufferRange;
	PFNGLUNMAPBUFFERPROC UnmapBuffer;
	PFNGLFENCESYNCPROC FenceSync;
	PFNGLCLIENTWAITSYNCPROC ClientWaitSync;
	PFNGLDELETESYNCPROC DeleteSync;
	PFNGLTEXIMAGE3DPROC TexImage3D;
	PFNGLCREATEMEMORYOBJECTSEXTPROC CreateMemoryObjectsEXT;
	PFNGLDELETEMEMORYOBJECTSEXTPROC DeleteMemoryObjectsEXT;
	PFNGLIMPORTMEMORYWIN32HANDLEEXTPROC ImportMemoryWin32HandleEXT;
	PFNGLMEMORYOBJECTPARAMETERIVEXTPROC MemoryObjectParameterivEXT;
	PFNGLTEXSTORAGEMEM2DEXTPROC TexStorageMem2DEXT;
	PFNGLTEXSTORAGEMEM3DEXTPROC TexStorageMem3DEXT;
};

struct client_gl_compositor
{
	kvb_compositor_native base;
	struct comp_client_fwd fwd; // fwd.xcn: the wrapped compositor, not owned
	client_gl_context_begin_locked_fn context_begin;
	client_gl_context_end_locked_fn context_end;
	client_gl_swapchain_create_fn swapchain_create_import;
	client_gl_insert_fence_fn insert_fence; // NULL for the Win32 compositor
	struct os_mutex context_mutex;
	bool mutex_ready;
};

struct client_gl_win32_compositor
{
	struct client_gl_compositor base;
	HDC hDC;
	HGLRC hGLRC;
	// Found current by the last context begin.
	HDC current_dc;
	HGLRC current_context;
	HMODULE opengl;
	struct comp_d3d_transparent_presenter *transparent_presenter;
	kvb_result (*base_layer_commit)(kvb_compositor *xc, kvb_native_handle sync_handle);

	struct client_gl_functions gl;
	enum ipc_transport_kind transport;
	uint64_t host_frame_id;
	// The adapter the service wants D3D11 interop devices on.
	uint8_t service_luid[8];
	bool service_luid_valid;
	int64_t last_sync_warning_ns;
};

struct client_gl_d3d11_interop; // the WGL_NV_DX_interop2 part, C++

struct client_gl_swapchain
{
	kvb_swapchain base;
	uint32_t images[KVB_MAX_SWAPCHAIN_IMAGES]; // GL texture names
	kvb_swapchain *xscn;                        // counted reference to the native swapchain
	uint32_t target;
	struct client_gl_compositor *c;

	// GL_EXT_memory_object.
	uint32_t memory[KVB_MAX_SWAPCHAIN_IMAGES];
	// WGL_NV_DX_interop2.
	struct client_gl_d3d11_interop *interop;
	// Host memory: the ring, the pixel-pack buffer and how to read.
	struct comp_client_host_ring ring;
	uint32_t pbo;
	uint32_t read_format, read_type;
	uint32_t width, height, layers;
};

/*
 * Pure rules, for tests.
 */

// The GL internal format of a Vulkan format (0 when there is none) and back.
uint32_t
client_gl_vk_format_to_gl(int64_t vk_format);
int64_t
client_gl_gl_format_to_vk(uint32_t gl_format);

// Whether a Vulkan format without a GL equivalent is left out silently
// (formats the GL list never has, such as B8G8R8A8) rather than warned of.
bool
client_gl_vk_format_skipped_silently(int64_t vk_format);

// Builds the GL list from the service's Vulkan list; returns the count.
uint32_t
client_gl_format_list_from_vk(const int64_t *vk, uint32_t count, int64_t *out_gl);

enum client_gl_import
{
	CLIENT_GL_IMPORT_NONE = 0,
	CLIENT_GL_IMPORT_INTEROP2 = 1,
	CLIENT_GL_IMPORT_MEMORY_OBJECT = 2,
	CLIENT_GL_IMPORT_HOST_MEMORY = 3,
};

// The import for what the context offers: host memory when the frames
// travel that way, else WGL_NV_DX_interop2 before GL_EXT_memory_object.
enum client_gl_import
client_gl_choose_import(enum ipc_transport_kind transport, bool interop2, bool memory_object);

// KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED for more than one array
// layer on an OpenGL ES 2 context, else success.
kvb_result
client_gl_check_array_layers(const char *gl_version, uint32_t array_size);

/*
 * The compositor.
 */

struct client_gl_win32_compositor *
client_gl_win32_compositor_create(kvb_compositor_native *xcn, HDC hDC, HGLRC hGLRC);

// The same with the transport given; tests play the service with it.
struct client_gl_win32_compositor *
client_gl_win32_compositor_create_with_transport(kvb_compositor_native *xcn,
                                                 enum ipc_transport_kind transport,
                                                 HDC hDC,
                                                 HGLRC hGLRC);

kvb_result
client_gl_context_begin_locked(struct client_gl_compositor *c);
void
client_gl_context_end_locked(struct client_gl_compositor *c);

void *
client_gl_win32_get_proc_address(HMODULE module, const char *name);

/*
 * WGL_NV_DX_interop2 (comp_gl_client_interop.cpp).
 */

// Whether the six interop functions exist (looked up once).
bool
load_wgl_dx_interop_functions(void);

struct client_gl_swapchain *
client_gl_d3d11_swapchain_create(struct client_gl_compositor *c,
                                 const kvb_swapchain_create_info *info,
                                 kvb_swapchain_native *native,
                                 struct client_gl_swapchain **out_sc);

// The copy at release: skipped (and said, once a second) when the keyed
// mutex could not be taken within 100 ms.
kvb_result
client_gl_d3d11_interop_release(struct client_gl_swapchain *sc, uint32_t index);

void
client_gl_d3d11_interop_destroy(struct client_gl_swapchain *sc, bool context_current);

KVB_EXTERN_C_END
