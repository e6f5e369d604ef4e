// The maker's display SDK (Parallume and its Vulkan weaver library) as its
// compiler lays it out: the one declaration of it in this tree, used by the
// tracked-display plug-in, the Vulkan weaver library and the PQ adapter
// module.
//
// The SDK is C++ built with Microsoft's compiler; our code is mingw, whose
// C++ ABI differs. So nothing here is a C++ class: every export is bound by
// its Microsoft-decorated name (GetProcAddress) and every SDK object is
// reached through a C struct of function pointers in the compiler's slot
// order, with `this` passed explicitly as the first argument:
// - a virtual destructor is one slot, the scalar deleting destructor
//   (`void *(*)(self, unsigned flags)`, bit 0 frees; it returns the start of
//   the whole object);
// - a member that returns a struct takes a hidden return pointer after
//   `this` and returns it;
// - overloaded virtuals sit together at the first overload's place, the
//   later-declared one first (the tables below are already in slot order);
// - the weaver interfaces derive virtually from IDestroyable,
//   IQueryInterface and IWeaverBase1, in that order: their sub-objects are
//   found through the virtual-base table that follows the interface's own
//   table pointer (pq_sdk_virtual_base).
// Every SDK call may throw a Microsoft C++ exception, which no g++ handler
// can catch: calls that may throw go through pq_sdk_call (pq_sdk_guard.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct HWND__;
struct HMONITOR__;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D12Device;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct D3D12_VIEWPORT;
struct tagRECT;
struct VkDevice_T;
struct VkPhysicalDevice_T;
struct VkQueue_T;
struct VkCommandPool_T;
struct VkCommandBuffer_T;
struct VkImageView_T;
struct VkFramebuffer_T;

/*
 * Exports, by decorated name.
 */

// ParallumeCore: static PQ::PQContext *PQ::PQContext::create(int network_mode)
#define PQ_SDK_CONTEXT_CREATE "?create@PQContext@PQ@@SAPEAV12@H@Z"
// ParallumeCore: static void PQ::PQContext::deletePQContext(PQ::PQContext *)
#define PQ_SDK_CONTEXT_DELETE "?deletePQContext@PQContext@PQ@@SAXPEAV12@@Z"
// ParallumeCore: void PQ::PQContext::initialize() (not virtual)
#define PQ_SDK_CONTEXT_INITIALIZE "?initialize@PQContext@PQ@@QEAAXXZ"
// ParallumeDisplays: static PQ::SwitchableLensHint *
// PQ::SwitchableLensHint::create(PQ::PQContext &)
#define PQ_SDK_LENS_HINT_CREATE "?create@SwitchableLensHint@PQ@@SAPEAV12@AEAVPQContext@2@@Z"
// ParallumeDisplays, undecorated: IDisplayManager *GetDisplayManagerInstance(PQ::PQContext &)
#define PQ_SDK_DISPLAY_MANAGER "GetDisplayManagerInstance"
// The weaver creators return WeaverErrorCode, which the maker's headers
// declare in the global namespace or as PQ::WeaverErrorCode: the decorated
// name differs in the return type alone (PQ_SDK_RESULT_GLOBAL or
// PQ_SDK_RESULT_SCOPED), and a caller binds whichever the library exports
// (pq_sdk_find_creator).
#define PQ_SDK_RESULT_GLOBAL "?AW4WeaverErrorCode@@"
#define PQ_SDK_RESULT_SCOPED "?AW4WeaverErrorCode@1@"
// ParallumeDirectX: WeaverErrorCode PQ::CreateDX11Weaver(PQ::PQContext &,
// ID3D11DeviceContext *, HWND, PQ::IDX11Weaver1 **)
#define PQ_SDK_CREATE_DX11_WEAVER_AS(result)                                                                           \
	"?CreateDX11Weaver@PQ@@YA" result "AEAVPQContext@1@PEAUID3D11DeviceContext@@PEAUHWND__@@PEAPEAVIDX11Weaver1@1@@Z"
// ParallumeDirectX: WeaverErrorCode PQ::CreateDX12Weaver(PQ::PQContext &,
// ID3D12Device *, HWND, PQ::IDX12Weaver1 **)
#define PQ_SDK_CREATE_DX12_WEAVER_AS(result)                                                                           \
	"?CreateDX12Weaver@PQ@@YA" result "AEAVPQContext@1@PEAUID3D12Device@@PEAUHWND__@@PEAPEAVIDX12Weaver1@1@@Z"
// ParallumeOpenGL: WeaverErrorCode PQ::CreateGLWeaver(PQ::PQContext &, HWND,
// PQ::IGLWeaver1 **)
#define PQ_SDK_CREATE_GL_WEAVER_AS(result)                                                                             \
	"?CreateGLWeaver@PQ@@YA" result "AEAVPQContext@1@PEAUHWND__@@PEAPEAVIGLWeaver1@1@@Z"
// ParallumeVulkan / ParallumeVulkanBeta: WeaverErrorCode
// PQ::CreateVulkanWeaver(PQ::PQContext &, VkDevice, VkPhysicalDevice, VkQueue,
// VkCommandPool, HWND, PQ::IVulkanWeaver1 **)
#define PQ_SDK_CREATE_VULKAN_WEAVER_AS(result)                                                                         \
	"?CreateVulkanWeaver@PQ@@YA" result "AEAVPQContext@1@PEAUVkDevice_T@@PEAUVkPhysicalDevice_T@@PEAUVkQueue_T@@PEAUVk" \
	"CommandPool_T@@PEAUHWND__@@PEAPEAVIVulkanWeaver1@1@@Z"
#define PQ_SDK_CREATE_DX11_WEAVER PQ_SDK_CREATE_DX11_WEAVER_AS(PQ_SDK_RESULT_GLOBAL)
#define PQ_SDK_CREATE_DX12_WEAVER PQ_SDK_CREATE_DX12_WEAVER_AS(PQ_SDK_RESULT_GLOBAL)
#define PQ_SDK_CREATE_GL_WEAVER PQ_SDK_CREATE_GL_WEAVER_AS(PQ_SDK_RESULT_GLOBAL)
// What our own weaver library exports.
#define PQ_SDK_CREATE_VULKAN_WEAVER PQ_SDK_CREATE_VULKAN_WEAVER_AS(PQ_SDK_RESULT_GLOBAL)

typedef enum pq_sdk_creator
{
	PQ_SDK_CREATOR_DX11,
	PQ_SDK_CREATOR_DX12,
	PQ_SDK_CREATOR_GL,
	PQ_SDK_CREATOR_VULKAN,
} pq_sdk_creator;

// The creator `which` in `module` (an HMODULE) under either spelling of its
// result, the global one first; null when neither is exported. *spelling,
// when not null, says which bound ("WeaverErrorCode" or
// "PQ::WeaverErrorCode") for the caller's log.
void *
pq_sdk_find_creator(void *module, pq_sdk_creator which, const char **spelling);

// ParallumeCore: static void PQ::Log::info(const std::string &), and
// warning and error alike; the string as pq_sdk_string lays it out.
#define PQ_SDK_LOG_STRING_ARG "AEBV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@@Z"
#define PQ_SDK_LOG_INFO "?info@Log@PQ@@SAX" PQ_SDK_LOG_STRING_ARG
#define PQ_SDK_LOG_WARNING "?warning@Log@PQ@@SAX" PQ_SDK_LOG_STRING_ARG
#define PQ_SDK_LOG_ERROR "?error@Log@PQ@@SAX" PQ_SDK_LOG_STRING_ARG

// ParallumeCore: double PQ::getMonitorRefreshRate(HMONITOR), in hertz.
#define PQ_SDK_MONITOR_REFRESH_RATE "?getMonitorRefreshRate@PQ@@YANPEAUHMONITOR__@@@Z"

// ParallumeFaceTrackers: static PQ::PredictingEyeTracker *
// PQ::PredictingEyeTracker::create(PQ::PQContext &), and the viewer's
// PQ::PredictingWeaverTracker alike.
#define PQ_SDK_EYE_TRACKER_CREATE "?create@PredictingEyeTracker@PQ@@SAPEAV12@AEAVPQContext@2@@Z"
#define PQ_SDK_VIEWER_TRACKER_CREATE "?create@PredictingWeaverTracker@PQ@@SAPEAV12@AEAVPQContext@2@@Z"

// ParallumeCore, what the Vulkan weaver library calls of it:
// static std::shared_ptr<PQ::Window2> PQ::Window2::create(PQ::PQContext &, HWND)
#define PQ_SDK_WINDOW_CREATE "?create@Window2@PQ@@SA?AV?$shared_ptr@VWindow2@PQ@@@std@@AEAVPQContext@2@PEAUHWND__@@@Z"
// static void PQ::Window2::getScreenRect(const std::shared_ptr<PQ::Window2> &,
// const PQ_recti &, int, int, int *, int *, int *, int *)
#define PQ_SDK_WINDOW_SCREEN_RECT "?getScreenRect@Window2@PQ@@SAXAEBV?$shared_ptr@VWindow2@PQ@@@std@@AEBUPQ_recti@@HHPEAH222@Z"
// bool PQ::getMonitorList(std::vector<HMONITOR> &)
#define PQ_SDK_MONITOR_VECTOR "V?$vector@PEAUHMONITOR__@@V?$allocator@PEAUHMONITOR__@@@std@@@std@@"
#define PQ_SDK_MONITOR_LIST "?getMonitorList@PQ@@YA_NAEA" PQ_SDK_MONITOR_VECTOR "@Z"
// std::vector<RECT> PQ::getMonitorRectangles(const std::vector<HMONITOR> &)
#define PQ_SDK_MONITOR_RECTANGLES                                                                                     \
	"?getMonitorRectangles@PQ@@YA?AV?$vector@UtagRECT@@V?$allocator@UtagRECT@@@std@@@std@@AEBV?$vector@PEAUHMONITOR_" \
	"_@@V?$allocator@PEAUHMONITOR__@@@std@@@3@@Z"

// TrovaneWeaving, the weaving library: the static members of
// Trovane::Weaver and two functions of TrovaneWeaving::Private.
#define PQ_SDK_XTALK_FACTOR "?GetXTalkFactor@Weaver@Trovane@@SAMXZ"
#define PQ_SDK_XTALK_DYNAMIC_FACTOR "?GetXTalkDynamicFactor@Weaver@Trovane@@SAMXZ"
#define PQ_SDK_BEHAVIOR_WHEN_NOT_TRACKING "?GetBehaviorWhenNotTracking@Weaver@Trovane@@SAHXZ"
#define PQ_SDK_FILTER_SLOPE "?GetFilterSlope@Weaver@Trovane@@SAMXZ"
#define PQ_SDK_PATTERN "?GetPattern@Weaver@Trovane@@SAMXZ"
// static int LoadTexture(int kind, uint8_t **, int *, int *, int *, int *)
#define PQ_SDK_LOAD_TEXTURE "?LoadTexture@Weaver@Trovane@@SAHHPEAPEAEPEAH111@Z"
// static void FreeTexture(uint8_t *)
#define PQ_SDK_FREE_TEXTURE "?FreeTexture@Weaver@Trovane@@SAXPEAE@Z"
// static void SetGlobalParameters(float, float, float)
#define PQ_SDK_SET_GLOBAL_PARAMETERS "?SetGlobalParameters@Weaver@Trovane@@SAXMMM@Z"
// static void FillAttributes(const PQ_float2 &, const PQ_float2 &,
// const PQ_float4 &, PQ_float4 *, PQ_float4 *, PQ_float2 *, PQ_float2 *)
#define PQ_SDK_FILL_ATTRIBUTES "?FillAttributes@Weaver@Trovane@@SAXAEBUPQ_float2@@0AEBUPQ_float4@@PEAU4@2PEAU3@3@Z"
#define PQ_SDK_RECONFIGURE_WEAVER "?ReconfigureWeaver@Weaver@Trovane@@SAXXZ"
// static void SetDeviceSerialNumbers(const std::vector<std::string> &)
#define PQ_SDK_SET_DEVICE_SERIAL_NUMBERS                                                                               \
	"?SetDeviceSerialNumbers@Weaver@Trovane@@SAXAEBV?$vector@V?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@" \
	"@std@@V?$allocator@V?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@@2@@std@@@Z"
// void TrovaneWeaving::Private::GetPixelLayoutStamp(StampGrid &, StampGrid &)
#define PQ_SDK_PIXEL_LAYOUT_STAMP "?GetPixelLayoutStamp@Private@TrovaneWeaving@@YAXAEAUStampGrid@12@0@Z"
// SnappedPosition TrovaneWeaving::Private::SnapToPhase(int start_x,
// int start_y, int x, int y, double phase, int x_min, int x_max, int y_min,
// int y_max), and the earlier weaving library's (..., double phase, int range)
#define PQ_SDK_SNAP_TO_PHASE "?SnapToPhase@Private@TrovaneWeaving@@YA?AUSnappedPosition@12@HHHHNHHHH@Z"
#define PQ_SDK_SNAP_TO_PHASE_RANGE "?SnapToPhase@Private@TrovaneWeaving@@YA?AUSnappedPosition@12@HHHHNH@Z"

// Network mode of every context this system creates.
#define PQ_SDK_NETWORK_MODE 5

// WeaverErrorCode, a 32-bit enumeration in the global namespace; 0 success.
typedef int32_t pq_weaver_error_code;
#define PQ_WEAVER_SUCCESS 0

// Plain records that cross the boundary.
typedef struct pq_vec3f
{
	float x, y, z; // millimetres
} pq_vec3f;

typedef struct pq_recti
{
	int32_t left, top, right, bottom;
} pq_recti;

typedef struct pq_float2
{
	float x, y;
} pq_float2;

typedef struct pq_float4
{
	float x, y, z, w;
} pq_float4;

// What SnapToPhase answers (8 bytes, an aggregate: returned in RAX).
typedef struct pq_sdk_snapped_position
{
	int32_t x, y;
} pq_sdk_snapped_position;

// A std::string as the Microsoft C++ library lays it out in a release build
// (no debugging proxy): 16 bytes that hold the characters and their
// terminator while the capacity is below 16, else a pointer to them; then
// the size and the capacity, both without the terminator. The SDK only
// reads the strings it is handed by reference.
typedef struct pq_sdk_string
{
	union
	{
		char inline_chars[16];
		const char *pointer;
	} chars;
	uint64_t size;
	uint64_t capacity;
} pq_sdk_string;

// A string over `n` characters of `text`, which must stay alive and hold a
// terminator at text[n] while the string is used.
static inline pq_sdk_string
pq_sdk_string_over(const char *text, uint64_t n)
{
	pq_sdk_string s;
	s.size = n;
	if (n < sizeof(s.chars.inline_chars)) {
		for (uint64_t i = 0; i < n; i++) {
			s.chars.inline_chars[i] = text[i];
		}
		for (uint64_t i = n; i < sizeof(s.chars.inline_chars); i++) {
			s.chars.inline_chars[i] = 0;
		}
		s.capacity = sizeof(s.chars.inline_chars) - 1;
	} else {
		s.chars.pointer = text;
		s.capacity = n;
	}
	return s;
}

// The Microsoft C++ library's std::vector in a release build: pointers to
// the first element, past the last one and past the end of the storage.
// Who frees what: a vector the SDK fills (handed over empty) or returns
// holds storage its std::allocator took from the Microsoft C runtime's heap
// (ucrtbase malloc); it goes back there through pq_sdk_vector_free, never to
// our own heap. A vector the SDK only reads (by const reference) may point
// at our own memory; the SDK frees nothing of it.
typedef struct pq_sdk_vector
{
	void *first;
	void *last;
	void *end;
} pq_sdk_vector;

static inline uint64_t
pq_sdk_vector_count(const pq_sdk_vector *v, uint64_t element_size)
{
	return v->first == 0 ? 0 : (uint64_t)((const char *)v->last - (const char *)v->first) / element_size;
}

// A vector over `n` elements of `size` bytes at `items`, for the SDK to read.
static inline pq_sdk_vector
pq_sdk_vector_over(void *items, uint64_t n, uint64_t size)
{
	pq_sdk_vector v;
	v.first = n != 0 ? items : 0;
	v.last = n != 0 ? (char *)items + n * size : 0;
	v.end = v.last;
	return v;
}

// The storage of a vector the SDK filled, back to the Microsoft C runtime's
// heap as the SDK's allocator took it; the vector is empty afterwards. That
// allocator takes storage of PQ_SDK_BIG_ALLOCATION bytes or more (by
// capacity, `end - first`) over-aligned: a larger block whose address sits
// in the 8 bytes before `first`, which is what goes back. False when such a
// vector fails the allocator's own checks (`first` not aligned, or the
// stored address not within the block's slack before it): its storage is
// then left alone, as is all of it without that runtime.
#define PQ_SDK_BIG_ALLOCATION 4096u
#define PQ_SDK_BIG_ALIGNMENT 32u
bool
pq_sdk_vector_free(pq_sdk_vector *v);

// The Microsoft C++ library's shared-pointer control block: its table
// (destroy the managed object, then delete the block itself when the last
// weak reference goes), the use count and the weak count (32-bit each; the
// weak count holds one for all uses together).
typedef struct pq_sdk_ref_count pq_sdk_ref_count;
typedef struct pq_sdk_ref_count_vtbl
{
	void (*destroy)(pq_sdk_ref_count *self);     // 0
	void (*delete_this)(pq_sdk_ref_count *self); // 1
} pq_sdk_ref_count_vtbl;
struct pq_sdk_ref_count
{
	const pq_sdk_ref_count_vtbl *vtbl;
	volatile uint32_t uses;
	volatile uint32_t weaks;
};

// std::shared_ptr: the object and its control block. Who frees what: a
// shared pointer the SDK returns is ours to release with
// pq_sdk_shared_ptr_release, which frees through the control block (the
// SDK's own code), never with our heap.
typedef struct pq_sdk_shared_ptr
{
	void *ptr;
	pq_sdk_ref_count *rep;
} pq_sdk_shared_ptr;

// One more owner of the same object.
static inline pq_sdk_shared_ptr
pq_sdk_shared_ptr_copy(const pq_sdk_shared_ptr *p)
{
	if (p->rep != 0) {
		__atomic_add_fetch(&p->rep->uses, 1, __ATOMIC_SEQ_CST);
	}
	return *p;
}

// Drops one owner: the last one destroys the object and then the block
// through the block's table (under the exception guard). The pointer is
// empty afterwards.
void
pq_sdk_shared_ptr_release(pq_sdk_shared_ptr *p);

// The viewer position a weave is drawn for: two header words, then the
// coordinates in millimetres.
typedef struct pq_sdk_viewer_position
{
	uint64_t header[2];
	double x, y, z;
} pq_sdk_viewer_position;

// Both eyes: two header words, then left x, y, z and right x, y, z (mm).
typedef struct pq_sdk_eye_pair
{
	uint64_t header[2];
	double left[3];
	double right[3];
} pq_sdk_eye_pair;

/*
 * Objects. Each is a pointer to its table; the SDK owns the rest.
 */

typedef struct pq_context pq_context; // opaque; passed by reference (a pointer)

typedef struct pq_sdk_display pq_sdk_display;
typedef struct pq_sdk_display_vtbl
{
	bool (*is_valid)(const pq_sdk_display *self);                                              // 0
	float (*get_physical_width_cm)(const pq_sdk_display *self);                                // 1
	float (*get_physical_height_cm)(const pq_sdk_display *self);                               // 2
	uint32_t (*get_recommended_view_width)(const pq_sdk_display *self);                        // 3
	uint32_t (*get_recommended_view_height)(const pq_sdk_display *self);                       // 4
	pq_vec3f *(*get_default_viewing_position)(const pq_sdk_display *self, pq_vec3f *out_mm);  // 5, returns a struct
	void (*reserved_6)(const pq_sdk_display *self);                                            // 6
	void (*reserved_7)(const pq_sdk_display *self);                                            // 7
	void (*reserved_8)(const pq_sdk_display *self);                                            // 8
	void (*get_screen_rect)(const pq_sdk_display *self, int64_t *left, int64_t *top, int64_t *right, int64_t *bottom); // 9
} pq_sdk_display_vtbl;
struct pq_sdk_display
{
	const pq_sdk_display_vtbl *vtbl;
};

typedef struct pq_display_manager pq_display_manager;
typedef struct pq_display_manager_vtbl
{
	pq_sdk_display *(*get_primary_active_display)(pq_display_manager *self); // 0; owned by the manager
} pq_display_manager_vtbl;
struct pq_display_manager
{
	const pq_display_manager_vtbl *vtbl;
};

// The panel's switchable lens (2D or 3D); owned by the context.
typedef struct pq_lens_hint pq_lens_hint;
typedef struct pq_lens_hint_vtbl
{
	int32_t (*get_state)(pq_lens_hint *self, uint64_t a, uint64_t b); // 0: non-zero while in 3D
	void (*reserved_1)(pq_lens_hint *self);                            // 1
	void (*reserved_2)(pq_lens_hint *self);                            // 2
	void (*reserved_3)(pq_lens_hint *self);                            // 3
	void (*reserved_4)(pq_lens_hint *self);                            // 4
	void (*enable)(pq_lens_hint *self);                                // 5: lens on (3D)
	void (*disable)(pq_lens_hint *self);                               // 6: lens off (2D)
} pq_lens_hint_vtbl;
struct pq_lens_hint
{
	const pq_lens_hint_vtbl *vtbl;
};

// The predicting trackers of ParallumeFaceTrackers: where the eyes (or the
// viewer between them) will be `latency_us` from now. The caller owns them.
typedef struct pq_sdk_eye_tracker pq_sdk_eye_tracker;
typedef struct pq_sdk_eye_tracker_vtbl
{
	void *(*destructor)(pq_sdk_eye_tracker *self, unsigned flags);                      // 0
	void (*predict)(pq_sdk_eye_tracker *self, uint64_t latency_us, pq_sdk_eye_pair *eyes); // 1
} pq_sdk_eye_tracker_vtbl;
struct pq_sdk_eye_tracker
{
	const pq_sdk_eye_tracker_vtbl *vtbl;
};

typedef struct pq_sdk_viewer_tracker pq_sdk_viewer_tracker;
typedef struct pq_sdk_viewer_tracker_vtbl
{
	void *(*destructor)(pq_sdk_viewer_tracker *self, unsigned flags);                                // 0
	void (*predict)(pq_sdk_viewer_tracker *self, uint64_t latency_us, pq_sdk_viewer_position *position); // 1
} pq_sdk_viewer_tracker_vtbl;
struct pq_sdk_viewer_tracker
{
	const pq_sdk_viewer_tracker_vtbl *vtbl;
};

// PQ::Window2, the SDK's view of one application window (made by
// PQ_SDK_WINDOW_CREATE, held by shared pointer).
typedef struct pq_sdk_window pq_sdk_window;
typedef struct pq_sdk_window_vtbl
{
	void *(*destructor)(pq_sdk_window *self, unsigned flags);   // 0
	struct HWND__ *(*get_handle)(const pq_sdk_window *self); // 1
	// Whether the area (client pixels: left, top, width, height) is not
	// covered by another window.
	bool (*is_area_visible)(const pq_sdk_window *self, int32_t left, int32_t top, int32_t width, int32_t height); // 2
} pq_sdk_window_vtbl;
struct pq_sdk_window
{
	const pq_sdk_window_vtbl *vtbl;
};

// TrovaneWeaving::Private::StampGrid: one grid of the pixel-layout stamp;
// its entries (pq_float4) are filled by the weaving library.
typedef struct pq_sdk_stamp_grid
{
	int32_t width;
	int32_t height;
	pq_sdk_vector entries;
} pq_sdk_stamp_grid;

// A std::type_info as the Microsoft runtime lays it out; queryInterface
// matches the decorated name (the compiler's `.?AV...` names below).
typedef struct pq_sdk_type_info
{
	const void *vtbl;
	void *undecorated;
	char decorated_name[64];
} pq_sdk_type_info;

// Whether a thrown type's decorated name is what PQ::PQContext::create
// throws while the maker's service cannot be reached (a std::runtime_error),
// ".?AVServerNotAvailableException@PQ@@" when the maker declares it a
// class, ".?AU..." a struct.
bool
pq_sdk_is_server_not_available(const char *decorated_type);
#define PQ_SDK_TYPE_IVULKANWEAVER1 ".?AVIVulkanWeaver1@PQ@@"
#define PQ_SDK_TYPE_IWEAVERBASE1 ".?AVIWeaverBase1@PQ@@"
#define PQ_SDK_TYPE_IWEAVERSETTINGS1 ".?AVIWeaverSettings1@PQ@@"

// PQ::IQueryInterface, PQ::IDestroyable, PQ::IWeaverBase1: the virtual bases
// of every weaver interface.
typedef struct pq_query_interface pq_query_interface;
typedef struct pq_query_interface_vtbl
{
	void *(*query_interface)(pq_query_interface *self, const void *type_info); // 0
} pq_query_interface_vtbl;
struct pq_query_interface
{
	const pq_query_interface_vtbl *vtbl;
};

typedef struct pq_destroyable pq_destroyable;
typedef struct pq_destroyable_vtbl
{
	void (*destroy)(pq_destroyable *self); // 0: destroys the whole weaver
} pq_destroyable_vtbl;
struct pq_destroyable
{
	const pq_destroyable_vtbl *vtbl;
};

typedef struct pq_weaver_base pq_weaver_base;
typedef struct pq_weaver_base_vtbl
{
	void (*set_window_handle)(pq_weaver_base *self, struct HWND__ *window);                   // 0
	void (*weave)(pq_weaver_base *self);                                                       // 1 (may throw)
	void (*set_option)(pq_weaver_base *self, bool on);                                         // 2
	bool (*reserved_query)(pq_weaver_base *self);                                              // 3
	void (*set_gamma_conversion)(pq_weaver_base *self, bool decode_input, bool encode_output); // 4
	void (*set_latency_in_frames)(pq_weaver_base *self, uint64_t frames);                      // 5
	void (*set_latency)(pq_weaver_base *self, uint64_t latency_us);                            // 6
	uint64_t (*get_latency)(pq_weaver_base *self);                                             // 7
	void (*get_predicted_eye_positions)(pq_weaver_base *self, pq_vec3f *left, pq_vec3f *right); // 8
	void *(*destructor)(pq_weaver_base *self, unsigned flags);                                 // 9
} pq_weaver_base_vtbl;
struct pq_weaver_base
{
	const pq_weaver_base_vtbl *vtbl;
};

// PQ::IWeaverSettings1 (virtual base IQueryInterface).
typedef struct pq_weaver_settings pq_weaver_settings;
typedef struct pq_weaver_settings_vtbl
{
	void *(*destructor)(pq_weaver_settings *self, unsigned flags);     // 0
	void (*set_contrast)(pq_weaver_settings *self, float value);       // 1
	float (*get_contrast)(pq_weaver_settings *self);                   // 2
	void (*set_crosstalk_mode)(pq_weaver_settings *self, int32_t mode); // 3
	int32_t (*get_crosstalk_mode)(pq_weaver_settings *self);           // 4
	void (*set_crosstalk_factor)(pq_weaver_settings *self, float value); // 5
	float (*get_crosstalk_factor)(pq_weaver_settings *self);             // 6
	void (*set_crosstalk_dynamic_factor)(pq_weaver_settings *self, float value); // 7
	float (*get_crosstalk_dynamic_factor)(pq_weaver_settings *self);             // 8
} pq_weaver_settings_vtbl;
struct pq_weaver_settings
{
	const pq_weaver_settings_vtbl *vtbl;
};

// PQ::IDX11Weaver1: weaves a side-by-side input into the render target the
// caller has bound.
typedef struct pq_dx11_weaver pq_dx11_weaver;
typedef struct pq_dx11_weaver_vtbl
{
	void (*set_input_view_texture)(pq_dx11_weaver *self, struct ID3D11ShaderResourceView *view, uint32_t width,
	                               uint32_t height, uint32_t dxgi_format); // 0
} pq_dx11_weaver_vtbl;

// PQ::IDX12Weaver1: records its draw into the caller's command list.
typedef struct pq_dx12_weaver pq_dx12_weaver;
typedef struct pq_dx12_weaver_vtbl
{
	void (*set_input_view_texture)(pq_dx12_weaver *self, struct ID3D12Resource *resource, uint32_t width,
	                               uint32_t height, uint32_t dxgi_format);                        // 0
	void (*set_output_format)(pq_dx12_weaver *self, uint32_t dxgi_format);                        // 1
	void (*set_command_list)(pq_dx12_weaver *self, struct ID3D12GraphicsCommandList *list);       // 2
	void (*set_viewport)(pq_dx12_weaver *self, const struct D3D12_VIEWPORT *viewport);            // 3
	void (*set_scissor_rect)(pq_dx12_weaver *self, const struct tagRECT *rect);                   // 4
} pq_dx12_weaver_vtbl;

// PQ::IGLWeaver1: draws with the caller's current context.
typedef struct pq_gl_weaver pq_gl_weaver;
typedef struct pq_gl_weaver_vtbl
{
	void (*set_input_view_texture)(pq_gl_weaver *self, uint32_t texture, uint32_t width, uint32_t height,
	                               uint32_t format); // 0
} pq_gl_weaver_vtbl;

// PQ::IVulkanWeaver1 of the Vulkan weaver library's current build.
typedef struct pq_vulkan_weaver pq_vulkan_weaver;
typedef struct pq_vulkan_weaver_vtbl
{
	void (*set_input_view_textures)(pq_vulkan_weaver *self, struct VkImageView_T *view,
	                                struct VkImageView_T *second_view, int32_t width, int32_t height,
	                                int32_t format); // 0
	void (*set_input_view_texture)(pq_vulkan_weaver *self, struct VkImageView_T *view, int32_t width,
	                               int32_t height, int32_t format); // 1
	void (*set_output_frame_buffer)(pq_vulkan_weaver *self, struct VkFramebuffer_T *framebuffer, int32_t width,
	                                int32_t height, int32_t format);                       // 2
	void (*set_command_buffer)(pq_vulkan_weaver *self, struct VkCommandBuffer_T *buffer); // 3
	void (*set_viewport)(pq_vulkan_weaver *self, const pq_recti *viewport);               // 4
	void (*set_scissor_rect)(pq_vulkan_weaver *self, const pq_recti *scissor);           // 5
} pq_vulkan_weaver_vtbl;

// PQ::IVulkanWeaver1 of the earlier build: no single-view overload.
typedef struct pq_vulkan_weaver_earlier_vtbl
{
	void (*set_input_view_textures)(pq_vulkan_weaver *self, struct VkImageView_T *view,
	                                struct VkImageView_T *second_view, int32_t width, int32_t height,
	                                int32_t format); // 0
	void (*set_output_frame_buffer)(pq_vulkan_weaver *self, struct VkFramebuffer_T *framebuffer, int32_t width,
	                                int32_t height, int32_t format);                       // 1
	void (*set_command_buffer)(pq_vulkan_weaver *self, struct VkCommandBuffer_T *buffer); // 2
	void (*set_viewport)(pq_vulkan_weaver *self, const pq_recti *viewport);               // 3
	void (*set_scissor_rect)(pq_vulkan_weaver *self, const pq_recti *scissor);           // 4
} pq_vulkan_weaver_earlier_vtbl;

// A weaver interface object: its own table, then the virtual-base table.
typedef struct pq_weaver_object
{
	const void *vtbl;
	const int32_t *vbtable;
} pq_weaver_object;
struct pq_dx11_weaver
{
	const pq_dx11_weaver_vtbl *vtbl;
	const int32_t *vbtable;
};
struct pq_dx12_weaver
{
	const pq_dx12_weaver_vtbl *vtbl;
	const int32_t *vbtable;
};
struct pq_gl_weaver
{
	const pq_gl_weaver_vtbl *vtbl;
	const int32_t *vbtable;
};
struct pq_vulkan_weaver
{
	const void *vtbl; // pq_vulkan_weaver_vtbl or pq_vulkan_weaver_earlier_vtbl
	const int32_t *vbtable;
};

// Index of each virtual base in a weaver interface's virtual-base table
// (entry 0 is the table's own offset).
enum pq_sdk_virtual_base_index
{
	PQ_SDK_VBASE_DESTROYABLE = 1,
	PQ_SDK_VBASE_QUERY_INTERFACE = 2,
	PQ_SDK_VBASE_WEAVER_BASE = 3,
};

// The virtual base `index` of a weaver interface object: the table's
// entries are offsets from the table pointer's own place in the object.
static inline void *
pq_sdk_virtual_base(const void *weaver, enum pq_sdk_virtual_base_index index)
{
	const pq_weaver_object *object = (const pq_weaver_object *)weaver;
	return (char *)&object->vbtable + object->vbtable[index];
}

static inline pq_weaver_base *
pq_sdk_weaver_base(const void *weaver)
{
	return (pq_weaver_base *)pq_sdk_virtual_base(weaver, PQ_SDK_VBASE_WEAVER_BASE);
}

static inline pq_destroyable *
pq_sdk_weaver_destroyable(const void *weaver)
{
	return (pq_destroyable *)pq_sdk_virtual_base(weaver, PQ_SDK_VBASE_DESTROYABLE);
}

/*
 * Types of the exports.
 */
typedef void (*pq_sdk_log_fn)(const pq_sdk_string *message);
typedef pq_sdk_eye_tracker *(*pq_sdk_eye_tracker_create_fn)(pq_context *context);
typedef pq_sdk_viewer_tracker *(*pq_sdk_viewer_tracker_create_fn)(pq_context *context);
typedef double (*pq_sdk_monitor_refresh_rate_fn)(struct HMONITOR__ *monitor);
// Returns a class by value: the hidden return pointer comes first.
typedef pq_sdk_shared_ptr *(*pq_sdk_window_create_fn)(pq_sdk_shared_ptr *result, pq_context *context,
                                                      struct HWND__ *window);
typedef void (*pq_sdk_window_screen_rect_fn)(const pq_sdk_shared_ptr *window, const pq_recti *display,
                                             int32_t screen_width, int32_t screen_height, int32_t *x, int32_t *y,
                                             int32_t *width, int32_t *height);
typedef bool (*pq_sdk_monitor_list_fn)(pq_sdk_vector *monitors);
typedef pq_sdk_vector *(*pq_sdk_monitor_rectangles_fn)(pq_sdk_vector *result, const pq_sdk_vector *monitors);
typedef float (*pq_sdk_float_fn)(void);
typedef int32_t (*pq_sdk_int_fn)(void);
typedef int32_t (*pq_sdk_load_texture_fn)(int32_t kind, uint8_t **pixels, int32_t *width, int32_t *height,
                                          int32_t *channels, int32_t *reserved);
typedef void (*pq_sdk_free_texture_fn)(uint8_t *pixels);
typedef void (*pq_sdk_set_global_parameters_fn)(float x, float y, float z);
typedef void (*pq_sdk_fill_attributes_fn)(const pq_float2 *viewport_size, const pq_float2 *viewport_origin,
                                          const pq_float4 *clip, pq_float4 *a, pq_float4 *b, pq_float2 *c,
                                          pq_float2 *d);
typedef void (*pq_sdk_void_fn)(void);
typedef void (*pq_sdk_set_device_serial_numbers_fn)(const pq_sdk_vector *serials); // of pq_sdk_string
typedef void (*pq_sdk_pixel_layout_stamp_fn)(pq_sdk_stamp_grid *a, pq_sdk_stamp_grid *b);
typedef pq_sdk_snapped_position (*pq_sdk_snap_to_phase_fn)(int32_t start_x, int32_t start_y, int32_t x, int32_t y,
                                                          double phase, int32_t x_min, int32_t x_max, int32_t y_min,
                                                          int32_t y_max);
typedef pq_sdk_snapped_position (*pq_sdk_snap_to_phase_range_fn)(int32_t start_x, int32_t start_y, int32_t x,
                                                                int32_t y, double phase, int32_t range);
typedef pq_context *(*pq_sdk_context_create_fn)(int32_t network_mode);
typedef void (*pq_sdk_context_delete_fn)(pq_context *context);
typedef void (*pq_sdk_context_initialize_fn)(pq_context *self);
typedef pq_lens_hint *(*pq_sdk_lens_hint_create_fn)(pq_context *context);
typedef pq_display_manager *(*pq_sdk_display_manager_fn)(pq_context *context);
typedef pq_weaver_error_code (*pq_sdk_create_dx11_weaver_fn)(pq_context *context,
                                                             struct ID3D11DeviceContext *device_context,
                                                             struct HWND__ *window, pq_dx11_weaver **out);
typedef pq_weaver_error_code (*pq_sdk_create_dx12_weaver_fn)(pq_context *context, struct ID3D12Device *device,
                                                             struct HWND__ *window, pq_dx12_weaver **out);
typedef pq_weaver_error_code (*pq_sdk_create_gl_weaver_fn)(pq_context *context, struct HWND__ *window,
                                                           pq_gl_weaver **out);
typedef pq_weaver_error_code (*pq_sdk_create_vulkan_weaver_fn)(pq_context *context, struct VkDevice_T *device,
                                                               struct VkPhysicalDevice_T *physical_device,
                                                               struct VkQueue_T *queue,
                                                               struct VkCommandPool_T *command_pool,
                                                               struct HWND__ *window, pq_vulkan_weaver **out);

#ifdef __cplusplus
}
#endif
