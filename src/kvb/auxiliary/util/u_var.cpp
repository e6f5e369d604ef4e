// The variable-tracking registry.

#include "u_var.h"

#include "u_debug.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One registered root. Entries live on the heap behind unique_ptr, so growing the roots vector
// moves only the pointers. The strings that info points into, and the &info and &vars[k] handed to
// visitors, stay where they are until the entry is replaced or erased.
struct root_entry
{
	// The identifying address. It is only compared by value and never dereferenced, so any unique
	// pointer works as a key.
	void *root = nullptr;
	std::string name;
	std::string raw_name;
	// Its name and raw_name point into this entry's own name and raw_name strings. u_var_add_root
	// refreshes them each time it assigns those strings.
	u_var_root_info info{};
	// Copies of u_var_info in registration order. The visitor's elem_cb gets writable pointers
	// into this vector, so a gui flag it sets stays for later visits.
	std::vector<u_var_info> vars;
};

struct tracker
{
	// Guards counters and roots. Every public call that reaches the registry takes it for its
	// whole body.
	std::mutex mutex;
	// For each raw name, the last suffix number handed out. Entries are never lowered or removed,
	// so numbers keep rising across removals.
	std::map<std::string, int32_t> counters;
	// Registration order; a replaced root keeps its place.
	std::vector<std::unique_ptr<root_entry>> roots;

	// Linear scan that returns the first match or null. u_var_add_root reuses an existing entry,
	// so each address appears at most once.
	root_entry *
	find(void *root)
	{
		for (auto &entry : roots) {
			if (entry->root == root) {
				return entry.get();
			}
		}
		return nullptr;
	}
};

tracker &
get_tracker()
{
	static tracker t;
	return t;
}

// 0 not read, 1 read: off, 2 read: on.
int g_tracking_state = 0;

// Reads the environment lazily on the first call. The compare-exchange only replaces 0, so when
// several threads race, all of them end up with the first stored value. A u_var_force_on that
// lands before or during the read also wins, because the state is then no longer 0.
bool
tracking_on()
{
	int state = __atomic_load_n(&g_tracking_state, __ATOMIC_ACQUIRE);
	if (state == 0) {
		int read = debug_get_bool_option("KVB_TRACK_VARIABLES", false) ? 2 : 1;
		int expected = 0;
		__atomic_compare_exchange_n(&g_tracking_state, &expected, read, false, __ATOMIC_ACQ_REL,
		                            __ATOMIC_ACQUIRE);
		// Loads again instead of using read, because another thread or u_var_force_on may have
		// stored first.
		state = __atomic_load_n(&g_tracking_state, __ATOMIC_ACQUIRE);
	}
	return state == 2;
}

void
add_var(void *root, void *ptr, uint32_t kind, const char *name)
{
	// While off, nothing is kept. Variables added now stay missing even if tracking is turned on
	// later.
	if (!tracking_on()) {
		return;
	}
	try {
		tracker &t = get_tracker();
		std::lock_guard<std::mutex> lock(t.mutex);
		root_entry *entry = t.find(root);
		// A variable for an unregistered or removed root is dropped silently.
		if (entry == nullptr) {
			return;
		}
		u_var_info info{};
		// snprintf cuts the name to 255 bytes and always writes the terminating NUL.
		snprintf(info.name, sizeof(info.name), "%s", name != nullptr ? name : "");
		info.ptr = ptr;
		info.kind = kind;
		entry->vars.push_back(info);
	} catch (...) {
		U_LOG_E("Out of memory adding variable '%s'", name != nullptr ? name : "");
	}
}

} // namespace

extern "C" void
u_var_force_on(void)
{
	// Stores 2 unconditionally, overriding whatever the environment read gave or will give.
	__atomic_store_n(&g_tracking_state, 2, __ATOMIC_RELEASE);
}

extern "C" void
u_var_add_root(void *root, const char *name, bool suffix_with_number)
{
	if (!tracking_on()) {
		return;
	}
	try {
		tracker &t = get_tracker();
		std::lock_guard<std::mutex> lock(t.mutex);

		const std::string raw_name = name != nullptr ? name : "";
		std::string display_name = raw_name;
		int32_t number = 0;
		if (suffix_with_number) {
			// operator[] creates a zero counter on first use. The first "cam" with suffix becomes
			// "cam #1" and the next "cam #2". Re-registering an address also takes a new number.
			number = ++t.counters[raw_name];
			display_name += " #" + std::to_string(number);
		}

		// A re-registered address keeps its slot in roots. Only its names and variables are reset.
		root_entry *entry = t.find(root);
		if (entry == nullptr) {
			t.roots.push_back(std::make_unique<root_entry>());
			entry = t.roots.back().get();
			entry->root = root;
		}
		entry->name = display_name;
		entry->raw_name = raw_name;
		entry->vars.clear();
		// The c_str pointers are taken after the assignments, because assigning may reallocate the
		// string buffers.
		entry->info.name = entry->name.c_str();
		entry->info.raw_name = entry->raw_name.c_str();
		entry->info.number = number;
	} catch (...) {
		U_LOG_E("Out of memory adding variable root '%s'", name != nullptr ? name : "");
	}
}

extern "C" void
u_var_remove_root(void *root)
{
	if (!tracking_on()) {
		return;
	}
	tracker &t = get_tracker();
	std::lock_guard<std::mutex> lock(t.mutex);
	// Erasing destroys the entry's strings and variable list. Only the first match exists to
	// remove.
	for (auto it = t.roots.begin(); it != t.roots.end(); ++it) {
		if ((*it)->root == root) {
			t.roots.erase(it);
			return;
		}
	}
}

// Each callback may be null and is then skipped on its own. The lock is a plain std::mutex held
// across every callback, so a callback that calls back into u_var_* would block on it.
extern "C" void
u_var_visit(u_var_root_cb enter_cb, u_var_root_cb exit_cb, u_var_elm_cb elem_cb, void *priv)
{
	if (!tracking_on()) {
		return;
	}
	tracker &t = get_tracker();
	std::lock_guard<std::mutex> lock(t.mutex);
	for (auto &entry : t.roots) {
		if (enter_cb != nullptr) {
			enter_cb(&entry->info, priv);
		}
		if (elem_cb != nullptr) {
			for (auto &var : entry->vars) {
				elem_cb(&var, priv);
			}
		}
		if (exit_cb != nullptr) {
			exit_cb(&entry->info, priv);
		}
	}
}

// Each generated function erases its pointer's type to void* and records the kind. Only the public
// signature checks the pointer's type.
#define U_VAR_ADD_KIND(SUFFIX, TYPE, KIND)                                                                             \
	extern "C" void u_var_add_##SUFFIX(void *root, TYPE *ptr, const char *name)                                    \
	{                                                                                                              \
		add_var(root, (void *)ptr, KIND, name);                                                                \
	}
// Kinds are stored as the enum's fixed numbers, so a reader of u_var_info switches on those
// values.
U_VAR_ADD_KIND(bool, bool, U_VAR_KIND_BOOL)
U_VAR_ADD_KIND(rgb_u8, struct u_var_rgb_u8, U_VAR_KIND_RGB_U8)
U_VAR_ADD_KIND(rgb_f32, struct u_var_rgb_f32, U_VAR_KIND_RGB_F32)
U_VAR_ADD_KIND(u8, uint8_t, U_VAR_KIND_U8)
U_VAR_ADD_KIND(u16, uint16_t, U_VAR_KIND_U16)
U_VAR_ADD_KIND(u64, uint64_t, U_VAR_KIND_U64)
U_VAR_ADD_KIND(i32, int32_t, U_VAR_KIND_I32)
U_VAR_ADD_KIND(i64, int64_t, U_VAR_KIND_I64)
U_VAR_ADD_KIND(f32, float, U_VAR_KIND_F32)
U_VAR_ADD_KIND(draggable_f32, struct u_var_draggable_f32, U_VAR_KIND_DRAGGABLE_F32)
U_VAR_ADD_KIND(f64, double, U_VAR_KIND_F64)
U_VAR_ADD_KIND(f32_arr, struct u_var_f32_arr, U_VAR_KIND_F32_ARR)
U_VAR_ADD_KIND(f32_timing, struct u_var_timing, U_VAR_KIND_F32_TIMING)
U_VAR_ADD_KIND(vec3_i32, struct u_var_vec3_i32, U_VAR_KIND_VEC3_I32)
U_VAR_ADD_KIND(vec3_f32, kvb_vec3, U_VAR_KIND_VEC3_F32)
U_VAR_ADD_KIND(pose, kvb_pose, U_VAR_KIND_POSE)
U_VAR_ADD_KIND(sink_debug, struct u_sink_debug, U_VAR_KIND_SINK_DEBUG)
U_VAR_ADD_KIND(native_images_debug, struct u_native_images_debug, U_VAR_KIND_NATIVE_IMAGES_DEBUG)
U_VAR_ADD_KIND(log_level, enum u_logging_level, U_VAR_KIND_LOG_LEVEL)
U_VAR_ADD_KIND(ro_text, const char, U_VAR_KIND_RO_TEXT)
U_VAR_ADD_KIND(ro_ftext, const char, U_VAR_KIND_RO_FTEXT)
U_VAR_ADD_KIND(ro_i16, int16_t, U_VAR_KIND_RO_I16)
U_VAR_ADD_KIND(ro_i32, int32_t, U_VAR_KIND_RO_I32)
U_VAR_ADD_KIND(ro_u16, uint16_t, U_VAR_KIND_RO_U16)
U_VAR_ADD_KIND(ro_u32, uint32_t, U_VAR_KIND_RO_U32)
U_VAR_ADD_KIND(ro_f32, float, U_VAR_KIND_RO_F32)
U_VAR_ADD_KIND(ro_i64, int64_t, U_VAR_KIND_RO_I64)
U_VAR_ADD_KIND(ro_u64, uint64_t, U_VAR_KIND_RO_U64)
U_VAR_ADD_KIND(ro_f64, double, U_VAR_KIND_RO_F64)
U_VAR_ADD_KIND(ro_i64_ns, int64_t, U_VAR_KIND_RO_I64_NS)
U_VAR_ADD_KIND(ro_vec3_i32, struct u_var_vec3_i32, U_VAR_KIND_RO_VEC3_I32)
U_VAR_ADD_KIND(ro_vec3_f32, kvb_vec3, U_VAR_KIND_RO_VEC3_F32)
U_VAR_ADD_KIND(ro_quat_f32, kvb_quat, U_VAR_KIND_RO_QUAT_F32)
U_VAR_ADD_KIND(ro_ff_f64, struct ff_f64, U_VAR_KIND_RO_FF_F64)
U_VAR_ADD_KIND(ro_ff_vec3_f32, struct ff_vec3_f32, U_VAR_KIND_RO_FF_VEC3_F32)
U_VAR_ADD_KIND(gui_header, bool, U_VAR_KIND_GUI_HEADER)
U_VAR_ADD_KIND(gui_header_begin, bool, U_VAR_KIND_GUI_HEADER_BEGIN)
U_VAR_ADD_KIND(gui_header_end, bool, U_VAR_KIND_GUI_HEADER_END)
U_VAR_ADD_KIND(button, struct u_var_button, U_VAR_KIND_BUTTON)
U_VAR_ADD_KIND(combo, struct u_var_combo, U_VAR_KIND_COMBO)
U_VAR_ADD_KIND(histogram_f32, struct u_var_histogram_f32, U_VAR_KIND_HISTOGRAM_F32)
U_VAR_ADD_KIND(draggable_u16, struct u_var_draggable_u16, U_VAR_KIND_DRAGGABLE_U16)
U_VAR_ADD_KIND(curve, struct u_var_curve, U_VAR_KIND_CURVE)
U_VAR_ADD_KIND(curves, struct u_var_curves, U_VAR_KIND_CURVES)
