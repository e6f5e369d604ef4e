// The report's probes: which plug-in each render path uses, whether the
// weave crosses adapters, how the service would split and ingest frames,
// whether the Vulkan queue-lock layer is reachable, whether the display
// processor's zone capabilities are sane, whether an input provider fills
// the hand roles and whether a navigation device holds the rig. None of them
// changes anything on the machine.
#define COBJMACROS
#include "cli.h"
#include "cli_report.h"
#include "cli_runtime.h"
#include "comp_split_rules.h"

#include "d3d_adapter_choice.h"
#include "d3d_dxgi_factory.h"
#include "os_time.h"
#include "target_builders.h"
#include "target_input_arbiter.h"
#include "target_input_plugin.h"
#include "target_plugin.h"
#include "u_debug.h"
#include "u_display_desktop.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <cjson/cJSON.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

// Only the exact values 100, 50 and 10 have labels; any other confidence prints "?".
const char *
cli_confidence_label(uint32_t confidence)
{
	switch (confidence) {
	case 100: return "VERIFIED";
	case 50: return "EDID";
	case 10: return "FALLBACK";
	default: return "?";
	}
}

// Prints the high and low 32-bit halves as eight lowercase hex digits each, joined by a colon. For
// example, 0x0000000100000abc becomes "00000001:00000abc", whose 17 characters plus terminator fit
// in 20.
void
cli_format_luid(uint64_t luid, char out[20])
{
	snprintf(out, 20, "%08lx:%08lx", (unsigned long)(luid >> 32), (unsigned long)(luid & 0xffffffffu));
}

/*
 *
 * Display-processor selection.
 *
 */

void
cli_probe_dp_selection(struct cli_report *r, const kvb_plugin_iface *active)
{
	// sel_probed is set first, so the report records that the probe ran even on the early return
	// below.
	r->sel_probed = true;
	// The in-process choice comes from the plug-in the caller already holds. The service-side
	// choice is rebuilt below from the enumerated monitors.
	cli_copy(r->sel_inproc_id, sizeof(r->sel_inproc_id), active != NULL ? KVB_PLUGIN_MEMBER(active, id) : NULL);
	// The monitor set and the resolved list are static to keep them off the stack, so the probe is
	// not reentrant.
	static struct u_display_desktop_monitors monitors;
	u_display_desktop_enumerate_monitors(&monitors);
	kvb_plugin_display_desc descs[U_DISPLAY_DESKTOP_MAX_MONITORS];
	uint32_t count = target_plugin_build_display_descs(&monitors, descs, U_DISPLAY_DESKTOP_MAX_MONITORS);
	r->sel_monitors = count;
	static kvb_resolved_display_list list;
	target_plugin_resolve_displays(descs, count, &list);
	r->sel_claims = list.count;
	// With no display claimed, the service is taken to use the in-process plug-in, labelled
	// "scalar-fallback", and no mismatch is reported.
	if (list.count == 0) {
		cli_copy(r->sel_service_id, sizeof(r->sel_service_id), r->sel_inproc_id);
		cli_copy(r->sel_confidence, sizeof(r->sel_confidence), "scalar-fallback");
		r->sel_mismatch = false;
		return;
	}
	// The first claimed display is the default. A claim made by the in-process plug-in is
	// preferred, so a mismatch arises only when that plug-in claims no display.
	const kvb_resolved_display *chosen = &list.displays[0];
	if (r->sel_inproc_id[0] != '\0') {
		for (uint32_t i = 0; i < list.count; i++) {
			if (strcmp(list.displays[i].plugin_identifier, r->sel_inproc_id) == 0) {
				chosen = &list.displays[i];
				break;
			}
		}
	}
	cli_copy(r->sel_service_id, sizeof(r->sel_service_id), chosen->plugin_identifier);
	cli_copy(r->sel_confidence, sizeof(r->sel_confidence), cli_confidence_label(chosen->confidence));
	// A mismatch needs a non-empty service id that differs from the in-process id. For example,
	// in-process "" against service "x" is a mismatch.
	r->sel_mismatch = r->sel_service_id[0] != '\0' && strcmp(r->sel_service_id, r->sel_inproc_id) != 0;
}

/*
 *
 * GPU topology, service split and ingest.
 *
 */

static void
lookup_option(const char *name, char *value, size_t size, bool *out_set, char *source, size_t source_size)
{
	// Resolves one option and treats an empty value as unset. For an unset option the source is
	// forced to NONE, so an empty value never shows where it came from.
	enum u_option_source src = U_OPTION_SOURCE_NONE;
	char buf[128];
	const char *v = u_debug_option_lookup(name, buf, sizeof(buf), &src);
	bool set = v != NULL && v[0] != '\0';
	if (out_set != NULL) {
		*out_set = set;
	}
	// value is always written, and is empty when the option is unset.
	cli_copy(value, size, set ? v : "");
	if (source != NULL) {
		cli_copy(source, source_size, u_option_source_string(set ? src : U_OPTION_SOURCE_NONE));
	}
}

static void
describe_service_split(struct cli_report *r)
{
	char ingress[64];
	bool ingress_set = false;
	lookup_option("HVN_SPLIT_INGRESS", ingress, sizeof(ingress), &ingress_set, NULL, 0);
	// Only the exact value "staged" selects staged ingress; any other value, or none, reads as
	// adaptive. ingress_default records whether the option was unset.
	cli_copy(r->ingress, sizeof(r->ingress), ingress_set && strcmp(ingress, "staged") == 0 ? "staged" : "adaptive");
	r->ingress_default = !ingress_set;
	// Reads wos_value, wos_set and gpu_applies, so those must be filled first.
	// cli_probe_gpu_topology calls this once before the adapter probe and again once gpu_applies
	// is known.
	const char *v = r->wos_value;
	// The compositors' own rule, so the report says what a session would do.
	bool killed = r->wos_set && !comp_split_weave_on_scanout_value(v);
	// An explicit off value wins over topology. Otherwise the split engages only when the render
	// and scanout adapters differ.
	if (killed) {
		snprintf(r->split_line, sizeof(r->split_line),
		         "service split: KILLED (HVN_WEAVE_ON_SCANOUT=%s \xe2\x80\x94 the default is ON since #918 Phase 3)", v);
	} else if (r->gpu_applies) {
		snprintf(r->split_line, sizeof(r->split_line),
		         "service split: WOULD ENGAGE (default on, render != scanout); ingress %s", r->ingress);
	} else {
		cli_copy(r->split_line, sizeof(r->split_line),
		         "service split: allowed but INERT (render and scanout are the same adapter \xe2\x80\x94 Stage A "
		         "no-ops, reason=same_adapter)");
	}
}

static const char *
adapter_name_of(const struct cli_report *r, uint64_t luid)
{
	// A linear search over the listed adapters. It returns "" when the LUID is not among them, for
	// example a software adapter or one beyond CLI_MAX_ADAPTERS.
	for (uint32_t i = 0; i < r->adapter_count; i++) {
		if (r->adapters[i].luid == luid) {
			return r->adapters[i].name;
		}
	}
	return "";
}

static void
probe_service_ingest(struct cli_report *r, int32_t x, int32_t y, uint32_t w, uint32_t h)
{
	uint32_t low = 0;
	int32_t high = 0;
	const char *reason = NULL;
	// On failure ingest.resolved is left as it was, and only the line is written.
	if (!d3d_get_render_adapter_luid(x, y, w, h, &low, &high, &reason)) {
		cli_copy(r->ingest_line, sizeof(r->ingest_line),
		         "service ingest: UNRESOLVED \xe2\x80\x94 the service would fall back to D3D_DRIVER_TYPE_HARDWARE");
		return;
	}
	r->ingest.resolved = true;
	// HighPart is cast to uint32_t before the shift so a negative value is not sign-extended. For
	// example, high=1 and low=0xabc give 0x0000000100000abc.
	r->ingest.luid = ((uint64_t)(uint32_t)high << 32) | low;
	cli_copy(r->ingest_provenance, sizeof(r->ingest_provenance),
	         reason != NULL && reason[0] != '\0' ? reason : "unknown");
	cli_copy(r->ingest.name, sizeof(r->ingest.name), adapter_name_of(r, r->ingest.luid));
	char force[64];
	bool force_set = false;
	// The force option is looked up only to annotate the ingest line.
	lookup_option("HVN_D3D_FORCE_GPU", force, sizeof(force), &force_set, NULL, 0);
	char luid[20];
	cli_format_luid(r->ingest.luid, luid);
	// The option counts as honoured only when the resolver's provenance contains "-forced". When
	// the option is unset, the three trailing fields print as empty.
	snprintf(r->ingest_line, sizeof(r->ingest_line),
	         "service ingest: '%s' LUID=%s (%s) \xe2\x80\x94 the adapter clients must share (ADR-037 \xc2\xa7"
	         "7)%s%s%s",
	         r->ingest.name[0] != '\0' ? r->ingest.name : "<not enumerated>", luid, r->ingest_provenance,
	         force_set ? "; HVN_D3D_FORCE_GPU=" : "", force_set ? force : "",
	         !force_set                                  ? ""
	         : strstr(r->ingest_provenance, "-forced") != NULL ? " HONOURED"
	                                                     : " set but NOT honoured \xe2\x80\x94 see the resolver's WARN");
}

void
cli_probe_gpu_topology(struct cli_report *r, const kvb_plugin_display_info *display)
{
	// The split line is written before any adapter work, so it exists even when DXGI is
	// unavailable. At that point gpu_applies has not yet been computed by this function.
	r->gpu_probed = true;
	lookup_option("HVN_WEAVE_ON_SCANOUT", r->wos_value, sizeof(r->wos_value), &r->wos_set, r->wos_source,
	              sizeof(r->wos_source));
	describe_service_split(r);

	IDXGIFactory1 *factory = NULL;
	// On factory failure the note, verdict and ingest line are all filled in, and both the ingest
	// and scanout probes are skipped.
	if (FAILED(d3d_dxgi_factory(&IID_IDXGIFactory1, (void **)&factory))) {
		cli_copy(r->gpu_note, sizeof(r->gpu_note), "DXGI factory unavailable \xe2\x80\x94 adapters not enumerated");
		cli_copy(r->gpu_verdict, sizeof(r->gpu_verdict),
		         "weave-on-scanout topology: unknown (DXGI factory unavailable)");
		cli_copy(r->ingest_line, sizeof(r->ingest_line), "service ingest: unknown (DXGI factory unavailable)");
		return;
	}
	uint64_t best_vram = 0;
	// The loop runs until EnumAdapters1 fails, which marks the end of the adapter list.
	for (UINT i = 0;; i++) {
		IDXGIAdapter1 *adapter = NULL;
		if (FAILED(IDXGIFactory1_EnumAdapters1(factory, i, &adapter))) {
			break;
		}
		DXGI_ADAPTER_DESC1 desc;
		bool ok = SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc));
		// The adapter is released right after its description is read; only copied fields are
		// kept.
		IDXGIAdapter1_Release(adapter);
		// Software adapters are skipped for both the render choice and the adapter table.
		if (!ok || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) {
			continue;
		}
		uint64_t luid = ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart;
		// The render adapter is the hardware adapter with the most dedicated VRAM, and the strict
		// > keeps the earliest on a tie. For example, VRAM of 0, 8 and 8 GiB picks index 1.
		if (!r->render.resolved || desc.DedicatedVideoMemory > best_vram) {
			best_vram = desc.DedicatedVideoMemory;
			r->render.resolved = true;
			r->render.luid = luid;
			cli_utf8_from_wide(desc.Description, r->render.name, sizeof(r->render.name));
		}
		// Adapters beyond CLI_MAX_ADAPTERS still compete for render but are not listed, so name
		// lookups miss them.
		if (r->adapter_count < CLI_MAX_ADAPTERS) {
			struct cli_adapter_row *a = &r->adapters[r->adapter_count++];
			cli_utf8_from_wide(desc.Description, a->name, sizeof(a->name));
			a->luid = luid;
			a->dedicated_vram = desc.DedicatedVideoMemory;
		}
	}
	IDXGIFactory1_Release(factory);

	// Without display info the panel rectangle stays all zeros. Ingest is still probed with it,
	// but the scanout lookup is skipped.
	int32_t x = 0, y = 0;
	uint32_t w = 0, h = 0;
	if (display != NULL) {
		x = display->panel_origin_x;
		y = display->panel_origin_y;
		w = display->panel_width_pixels;
		h = display->panel_height_pixels;
	}
	// Ingest runs after the adapter table is built, so its name lookup can find the adapter.
	probe_service_ingest(r, x, y, w, h);
	if (display != NULL) {
		uint32_t low = 0;
		int32_t high = 0;
		if (d3d_get_scanout_adapter_luid(x, y, w, h, &low, &high)) {
			r->scanout.resolved = true;
			r->scanout.luid = ((uint64_t)(uint32_t)high << 32) | low;
			cli_copy(r->scanout.name, sizeof(r->scanout.name), adapter_name_of(r, r->scanout.luid));
		}
	}
	// The verdict needs both a scanout and a render adapter. gpu_applies is set only on this path.
	if (r->scanout.resolved) {
		if (!r->render.resolved) {
			cli_copy(r->gpu_verdict, sizeof(r->gpu_verdict),
			         "weave-on-scanout topology: unknown (no hardware render adapter found)");
			return;
		}
		r->gpu_applies = r->render.luid != r->scanout.luid;
		if (r->gpu_applies) {
			cli_copy(r->gpu_verdict, sizeof(r->gpu_verdict), "weave-on-scanout topology: APPLIES (render != scanout)");
		} else {
			snprintf(r->gpu_verdict, sizeof(r->gpu_verdict), "weave-on-scanout topology: does not apply (%s)",
			         r->adapter_count < 2 ? "single adapter" : "same adapter");
		}
		// The split line is rewritten now that gpu_applies is known.
		describe_service_split(r);
		return;
	}
	// A note already set is kept; the panel note is added only when the note is empty.
	if (r->gpu_note[0] == '\0') {
		snprintf(r->gpu_note, sizeof(r->gpu_note), "panel's scanout adapter unresolvable (panel %ux%u at %d,%d)", w, h,
		         x, y);
	}
	cli_copy(r->gpu_verdict, sizeof(r->gpu_verdict), "weave-on-scanout topology: unknown (scanout adapter unresolvable)");
}

/*
 *
 * Queue-lock layer registration.
 *
 */

#define VK_LAYER_FILE L"VkLayer_HVN_queue_lock.json"

void
cli_probe_vk_layer(struct cli_report *r)
{
	r->vk_probed = true;
	HKEY key;
	// Only the registry's 64-bit view of the HKLM explicit-layer list is read; no layer is loaded.
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Khronos\\Vulkan\\ExplicitLayers", 0,
	                  KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
		cli_copy(r->vk_note, sizeof(r->vk_note),
		         "NOT registered: no HKLM\\Software\\Khronos\\Vulkan\\ExplicitLayers key (#868 late-weave repaint "
		         "unavailable on a single-graphics-queue GPU)");
		return;
	}
	// name is static to keep it off the stack. It still holds the matching value name after the
	// loop, and that name is used as the manifest path.
	static wchar_t name[1025];
	DWORD type = 0, data = 0;
	bool found = false;
	for (DWORD i = 0;; i++) {
		// len and data_size are reset on every pass because RegEnumValueW overwrites them with the
		// sizes it read.
		DWORD len = 1025, data_size = sizeof(data);
		type = 0;
		data = 0;
		LONG rc = RegEnumValueW(key, i, name, &len, NULL, &type, (BYTE *)&data, &data_size);
		if (rc == ERROR_MORE_DATA) {
			// The value's data is not a DWORD; only its name matters here.
			len = 1025;
			rc = RegEnumValueW(key, i, name, &len, NULL, &type, NULL, NULL);
		}
		if (rc != ERROR_SUCCESS) {
			break;
		}
		// Values are matched by a case-insensitive file-name suffix, so the manifest can sit in
		// any directory. For example, "C:\x\vklayer_hvn_queue_lock.json" matches.
		size_t n = wcslen(name), m = wcslen(VK_LAYER_FILE);
		if (n >= m && _wcsicmp(name + n - m, VK_LAYER_FILE) == 0) {
			found = true;
			break;
		}
	}
	RegCloseKey(key);
	if (!found) {
		snprintf(r->vk_note, sizeof(r->vk_note),
		         "NOT registered: no ExplicitLayers value names %s (#868 late-weave repaint unavailable on a "
		         "single-graphics-queue GPU)",
		         "VkLayer_HVN_queue_lock.json");
		return;
	}
	r->vk_registered = true;
	cli_utf8_from_wide(name, r->vk_manifest, sizeof(r->vk_manifest));
	// The layer counts as enabled when its data is not a DWORD or is 0; a non-zero DWORD marks it
	// disabled.
	r->vk_enabled = type != REG_DWORD || data == 0;

	char text[4096];
	FILE *f = _wfopen(name, L"rb");
	if (f == NULL) {
		snprintf(r->vk_note, sizeof(r->vk_note), "registered but the manifest is MISSING: %s", r->vk_manifest);
		return;
	}
	// At most 4095 bytes are read. A larger manifest is cut off, fails to parse, and ends in the
	// no-usable-path note.
	size_t got = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[got] = '\0';
	cJSON *root = cJSON_Parse(text);
	// cJSON lookups on a NULL object return NULL, so a parse failure falls through to the same
	// check as a missing field.
	const cJSON *layer = cJSON_GetObjectItemCaseSensitive(root, "layer");
	const cJSON *lib = cJSON_GetObjectItemCaseSensitive(layer, "library_path");
	if (!cJSON_IsString(lib) || lib->valuestring == NULL || lib->valuestring[0] == '\0') {
		cJSON_Delete(root);
		snprintf(r->vk_note, sizeof(r->vk_note), "registered but the manifest has no usable layer.library_path: %s",
		         r->vk_manifest);
		return;
	}
	// The path is copied before the tree is deleted, because valuestring belongs to the tree.
	cli_copy(r->vk_library, sizeof(r->vk_library), lib->valuestring);
	cJSON_Delete(root);
	r->vk_manifest_ok = true;

	const char *p = r->vk_library;
	// A path counts as absolute in drive-letter form ("C:...") or UNC form (leading "\\"). A bare
	// file name such as "layer.dll" is refused, while a relative path with a backslash goes on to
	// be resolved.
	bool absolute = (p[0] != '\0' && p[1] == ':') || strncmp(p, "\\\\", 2) == 0;
	if (!absolute && strchr(p, '\\') == NULL) {
		snprintf(r->vk_note, sizeof(r->vk_note),
		         "registered but library_path '%s' has no directory separator \xe2\x80\x94 the loader hands it to "
		         "LoadLibraryEx verbatim, which fails with error 87 (the app sees VK_ERROR_OUT_OF_HOST_MEMORY naming "
		         "neither layer nor path)",
		         p);
		return;
	}
	char resolved[1024];
	// The library path is resolved with the manifest path as input, then checked to exist as a
	// file and not a directory.
	cli_runtime_resolve_library(r->vk_manifest, p, resolved, sizeof(resolved));
	wchar_t wide[1024];
	// A failed UTF-8 to wide conversion is treated the same as a missing file.
	DWORD attrs = cli_wide_from_utf8(resolved, wide, 1024) ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
	if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
		snprintf(r->vk_note, sizeof(r->vk_note), "registered but the layer DLL is MISSING: %s", resolved);
		return;
	}
	r->vk_library_ok = true;
	if (r->vk_enabled) {
		snprintf(r->vk_note, sizeof(r->vk_note), "VK_LAYER_HVN_queue_lock reachable (%s)", resolved);
	} else {
		snprintf(r->vk_note, sizeof(r->vk_note),
		         "registered and present but DISABLED (ExplicitLayers value is non-zero): %s", r->vk_manifest);
	}
}

/*
 *
 * Zone capabilities.
 *
 */

bool
cli_zone_caps_valid(const kvb_dp_zone_caps *c)
{
	// supported must be 0 or 1, and a supported grid needs both dimensions non-zero.
	// wish_fractional at most 1 and granularity at most 4 are required either way. For example,
	// supported=1 with grid 4x0 fails, while supported=0 with grid 0x0 passes.
	if (c->supported > 1) {
		return false;
	}
	if (c->supported == 1 && (c->grid_columns == 0 || c->grid_rows == 0)) {
		return false;
	}
	return c->wish_fractional <= 1 && c->granularity <= 4;
}

void
cli_probe_zone_caps(struct cli_report *r, const kvb_plugin_iface *active)
{
	// No active plug-in, or one without a D3D11 factory, ends the probe with an OK note rather
	// than a failure.
	kvb_dp_factory_d3d11 factory = active != NULL ? kvb_plugin_dp_factory_d3d11(active) : NULL;
	if (factory == NULL) {
		cli_copy(r->zone_note, sizeof(r->zone_note), "not probed: plug-in has no D3D11 DP factory (OK)");
		return;
	}
	ID3D11Device *device = NULL;
	ID3D11DeviceContext *context = NULL;
	// A WARP software device is used, so the probe needs no GPU and touches no real adapter.
	HRESULT hr = D3D11CreateDevice(NULL, D3D_DRIVER_TYPE_WARP, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &device, NULL,
	                               &context);
	if (FAILED(hr)) {
		snprintf(r->zone_note, sizeof(r->zone_note), "not probed: WARP D3D11 device creation failed (0x%08lx, OK)",
		         (unsigned long)hr);
		return;
	}
	kvb_display_processor_d3d11 *dp = NULL;
	// Any non-zero xret, or a NULL dp, counts as the factory declining.
	int32_t xret = factory(device, context, NULL, &dp);
	if (xret != 0 || dp == NULL) {
		snprintf(r->zone_note, sizeof(r->zone_note), "not probed: D3D11 DP factory declined (xret=%d, OK)", xret);
	} else {
		kvb_dp_zone_caps caps;
		memset(&caps, 0, sizeof(caps));
		// caps is zeroed and its size field is set before the call. Caps are recorded only when
		// the slot exists and the call returns true.
		caps.size = sizeof(caps);
		if (KVB_TABLE_HAS(kvb_display_processor_d3d11, dp, get_zone_caps) && dp->get_zone_caps(dp, &caps)) {
			r->zone_probed = true;
			r->zone_caps = caps;
			if (cli_zone_caps_valid(&caps)) {
				snprintf(r->zone_note, sizeof(r->zone_note),
				         "supported=%u grid=%ux%u max_mask=%ux%u max_hz=%u wish_fractional=%u granularity=%u",
				         caps.supported, caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height,
				         caps.max_mask_rate_hz, caps.wish_fractional, caps.granularity);
			} else {
				r->zone_malformed = true;
				snprintf(r->zone_note, sizeof(r->zone_note),
				         "MALFORMED caps: supported=%u grid=%ux%u wish_fractional=%u granularity=%u", caps.supported,
				         caps.grid_columns, caps.grid_rows, caps.wish_fractional, caps.granularity);
			}
		} else {
			cli_copy(r->zone_note, sizeof(r->zone_note), "not probed: DP exposes no zone slots (legacy plug-in, OK)");
		}
		// dp is destroyed on every path where it was created. The device and context are released
		// after it.
		dp->destroy(dp);
	}
	ID3D11DeviceContext_Release(context);
	ID3D11Device_Release(device);
}

/*
 *
 * Input providers and the hand roles.
 *
 */

kvb_system_roles
cli_current_roles(kvb_system_devices *devices)
{
	// Every role starts at -1, so a missing get_roles, or a role the call leaves untouched, maps
	// to no device through cli_device_at.
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	roles.left = roles.right = roles.gamepad = roles.rig = -1;
	roles.hand_tracking.unobstructed.left = roles.hand_tracking.unobstructed.right = -1;
	roles.hand_tracking.conforming.left = roles.hand_tracking.conforming.right = -1;
	if (devices != NULL && devices->get_roles != NULL) {
		kvb_system_devices_get_roles(devices, &roles);
	}
	return roles;
}

kvb_device *
cli_device_at(kvb_system_devices *devices, int32_t index)
{
	// A negative index, one at or past xdev_count, or one past the array capacity gives NULL. The
	// cast lets the comparison run against the 64-bit count.
	if (devices == NULL || index < 0 || (uint64_t)index >= devices->xdev_count || index >= KVB_SYSTEM_MAX_DEVICES) {
		return NULL;
	}
	return devices->xdevs[index];
}

void
cli_probe_input_roles(struct cli_report *r, kvb_system_devices *devices)
{
	static struct input_provider_record records[INPUT_PROVIDERS_MAX];
	// With no provider registered, or with ForceQwerty set, the probe ends with an OK note and
	// input_evaluated stays unset.
	r->input_registered = input_enumerate_registry(records, INPUT_PROVIDERS_MAX);
	r->input_force_qwerty = target_read_force_qwerty();
	if (r->input_registered == 0) {
		cli_copy(r->input_note, sizeof(r->input_note),
		         "not evaluated: no input provider registered (OK \xe2\x80\x94 qwerty keeps the hand roles)");
		return;
	}
	if (r->input_force_qwerty) {
		cli_copy(r->input_note, sizeof(r->input_note),
		         "not evaluated: ForceQwerty override set (OK \xe2\x80\x94 qwerty keeps the hand roles)");
		return;
	}
	// Only provider slot 0 is examined.
	const kvb_input_plugin_iface *active = target_input_plugin_get_iface(0);
	r->input_active = active != NULL;
	if (active == NULL) {
		int declined = 0, failed = 0;
		target_input_plugin_get_load_counts(&declined, &failed);
		// Load failures count as an evaluated failure; providers that all declined count as OK.
		if (failed > 0) {
			r->input_evaluated = true;
			snprintf(r->input_note, sizeof(r->input_note), "FAIL: %d registered provider(s) failed to load (%d declined "
			         "cleanly)", failed, declined);
		} else {
			snprintf(r->input_note, sizeof(r->input_note),
			         "not evaluated: all %d registered provider(s) declined (OK \xe2\x80\x94 qwerty keeps the hand "
			         "roles)",
			         declined);
		}
		return;
	}
	cli_copy(r->input_active_id, sizeof(r->input_active_id), active->id);
	// Loaded providers whose hardware is absent are not evaluated.
	r->input_hw_present = t_input_arbiter_any_candidate_present();
	if (!r->input_hw_present) {
		snprintf(r->input_note, sizeof(r->input_note),
		         "not evaluated: provider '%s' loaded but its hardware is absent (OK \xe2\x80\x94 qwerty holds the hand "
		         "roles)",
		         r->input_active_id);
		return;
	}
	r->input_evaluated = true;
	bool left_supplied = false, right_supplied = false, ht_left = false, ht_right = false;
	t_builder_input_provider_get_hand_supply(&left_supplied, &right_supplied);
	t_builder_input_provider_get_ht_claims(&ht_left, &ht_right);
	kvb_system_roles roles = cli_current_roles(devices);
	// A hand is checked only when the provider claims to supply it; otherwise no device is looked
	// up for that side.
	kvb_device *left = left_supplied ? cli_device_at(devices, roles.left) : NULL;
	kvb_device *right = right_supplied ? cli_device_at(devices, roles.right) : NULL;
	if (left != NULL) {
		// A hand is OK when its device type is the matching hand or any hand, and its name is
		// non-zero.
		r->input_left_ok = (left->device_type == KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER ||
		                    left->device_type == KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER) &&
		                   left->name != 0;
		cli_copy(r->input_left, sizeof(r->input_left), left->str);
	}
	if (right != NULL) {
		r->input_right_ok = (right->device_type == KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER ||
		                     right->device_type == KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER) &&
		                    right->name != 0;
		cli_copy(r->input_right, sizeof(r->input_right), right->str);
	}
	// Hand tracking is expected only when the role's device advertises it.
	r->input_ht_expected_left = left != NULL && left->supported.hand_tracking;
	r->input_ht_expected_right = right != NULL && right->supported.hand_tracking;
	// A hand-tracking side is filled when the provider claims it and either its unobstructed or
	// its conforming static role is set.
	r->input_ht_ok_left = ht_left && devices != NULL &&
	                      (devices->static_roles.hand_tracking.unobstructed.left != NULL ||
	                       devices->static_roles.hand_tracking.conforming.left != NULL);
	r->input_ht_ok_right = ht_right && devices != NULL &&
	                       (devices->static_roles.hand_tracking.unobstructed.right != NULL ||
	                        devices->static_roles.hand_tracking.conforming.right != NULL);
	// Missing hand roles take precedence over missing hand-tracking roles, which take precedence
	// over the success line.
	if (!r->input_left_ok || !r->input_right_ok) {
		snprintf(r->input_note, sizeof(r->input_note), "FAIL: provider '%s' active but roles incomplete (left=%s right=%s)",
		         r->input_active_id, r->input_left_ok ? "ok" : "missing", r->input_right_ok ? "ok" : "missing");
	} else if ((r->input_ht_expected_left && !r->input_ht_ok_left) ||
	           (r->input_ht_expected_right && !r->input_ht_ok_right)) {
		snprintf(r->input_note, sizeof(r->input_note),
		         "FAIL: provider '%s' devices advertise hand tracking but roles unfilled (ht-left=%s ht-right=%s)",
		         r->input_active_id, !r->input_ht_expected_left ? "n/a" : r->input_ht_ok_left ? "ok" : "missing",
		         !r->input_ht_expected_right ? "n/a" : r->input_ht_ok_right ? "ok" : "missing");
	} else {
		snprintf(r->input_note, sizeof(r->input_note), "provider '%s': left='%s' right='%s'%s", r->input_active_id,
		         r->input_left, r->input_right,
		         r->input_ht_ok_left || r->input_ht_ok_right ? " (+hand-tracking roles)" : "");
	}
}

/*
 *
 * The rig (navigation) role.
 *
 */

#define RIG_ROLE_POLLS 20
#define RIG_SAMPLES 80
#define RIG_STEP_MS 20

void
cli_probe_rig_role(struct cli_report *r, kvb_system_devices *devices, kvb_device *head)
{
	if (devices == NULL || head == NULL) {
		cli_copy(r->rig_note, sizeof(r->rig_note), "not evaluated: no system devices");
		return;
	}
	kvb_device *nav = NULL;
	// The loop stops at the first navigation device in the list.
	for (uint64_t i = 0; i < devices->xdev_count && i < KVB_SYSTEM_MAX_DEVICES && nav == NULL; i++) {
		kvb_device *d = devices->xdevs[i];
		if (d != NULL && d->device_type == KVB_DEVICE_TYPE_NAVIGATION) {
			nav = d;
		}
	}
	if (nav == NULL) {
		cli_copy(r->rig_note, sizeof(r->rig_note),
		         "not evaluated: no navigation device (OK - the runtime's fly camera holds the rig)");
		return;
	}
	r->rig_evaluated = true;
	cli_copy(r->rig_device, sizeof(r->rig_device), nav->str);
	kvb_device *held = NULL;
	// The rig role is polled up to 20 times, 20 ms apart, giving it roughly 400 ms to appear.
	for (int i = 0; i < RIG_ROLE_POLLS && held == NULL; i++) {
		kvb_system_roles roles = cli_current_roles(devices);
		kvb_device *d = cli_device_at(devices, roles.rig);
		if (d != NULL && d->device_type == KVB_DEVICE_TYPE_NAVIGATION) {
			held = d;
			break;
		}
		Sleep(RIG_STEP_MS);
	}
	if (held == NULL) {
		// A navigation device whose hardware is present but never took the rig is a failure.
		// Otherwise the rig is not evaluated, and rig_evaluated is cleared again.
		for (uint64_t i = 0; i < devices->xdev_count && i < KVB_SYSTEM_MAX_DEVICES; i++) {
			kvb_device *d = devices->xdevs[i];
			if (d != NULL && d->device_type == KVB_DEVICE_TYPE_NAVIGATION && t_input_arbiter_device_present((int32_t)i)) {
				snprintf(r->rig_note, sizeof(r->rig_note), "FAIL: '%s' is a navigation device but never took the rig role",
				         d->str);
				return;
			}
		}
		r->rig_evaluated = false;
		snprintf(r->rig_note, sizeof(r->rig_note),
		         "not evaluated: navigation device '%s' found but its provider's hardware is absent (OK \xe2\x80\x94 the "
		         "runtime's fly camera holds the rig)",
		         nav->str);
		return;
	}
	r->rig_held = true;
	cli_copy(r->rig_device, sizeof(r->rig_device), held->str);

	const kvb_input *recenter = NULL;
	// If several inputs carry the recenter name, the last one wins.
	for (uint64_t i = 0; i < held->input_count; i++) {
		if (held->inputs[i].name == KVB_INPUT_GENERIC_NAVIGATION_RECENTER) {
			recenter = &held->inputs[i];
		}
	}
	static kvb_vec3 samples[RIG_SAMPLES];
	uint32_t count = 0;
	bool finite = true;
	int64_t last_stamp = 0;
	bool seen_recenter = false;
	// 80 samples 20 ms apart span about 1.6 s, plus the time the calls take.
	for (int s = 0; s < RIG_SAMPLES; s++) {
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		// Failed pose reads are skipped, so count can end below 80.
		if (kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, os_monotonic_get_ns(), &rel) ==
		    KVB_SUCCESS) {
			const kvb_pose *p = &rel.pose;
			float v[7] = {p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w,
			              p->position.x,    p->position.y,    p->position.z};
			for (int k = 0; k < 7; k++) {
				// Once any component of any sample is NaN or infinite, finite stays false.
				finite = finite && isfinite(v[k]);
			}
			samples[count++] = p->position;
		}
		if (recenter != NULL) {
			kvb_device_update_inputs(held);
			// Each new timestamp counts once, and the first press is not counted. For example,
			// active presses stamped 5, 9, 9, 14 give rig_recenters = 2.
			if (recenter->active && recenter->value.boolean && recenter->timestamp > last_stamp) {
				last_stamp = recenter->timestamp;
				if (seen_recenter) {
					r->rig_recenters++;
				}
				seen_recenter = true;
			}
		}
		Sleep(RIG_STEP_MS);
	}
	float travel = 0.0f;
	// travel is the largest distance from the first sample, not the path length. For example,
	// positions (0,0,0), (0.3,0,0), (0.1,0,0) give 0.3 m.
	for (uint32_t i = 1; i < count; i++) {
		float dx = samples[i].x - samples[0].x, dy = samples[i].y - samples[0].y, dz = samples[i].z - samples[0].z;
		float d = sqrtf(dx * dx + dy * dy + dz * dz);
		travel = d > travel ? d : travel;
	}
	r->rig_travel_m = travel;
	// Moved requires all samples finite, at least two samples, and travel above 0.1 mm.
	r->rig_moved = finite && count >= 2 && travel > 0.0001f;
	// repeat becomes the largest number of samples with exactly equal positions. Each sample
	// matches itself, so repeat is at least 1 when count > 0, and it is forced to 1 when count is
	// 0.
	uint32_t repeat = count > 0 ? 1 : 0;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t same = 0;
		for (uint32_t j = 0; j < count; j++) {
			same += samples[i].x == samples[j].x && samples[i].y == samples[j].y && samples[i].z == samples[j].z;
		}
		repeat = same > repeat ? same : repeat;
	}
	r->rig_repeat_max = repeat < 1 ? 1 : repeat;
	// Returning to one pose is asserted only after two or more counted recenters, and then some
	// position must occur at least twice. With 2 recenters and all positions distinct, repeat is 1
	// and the check fails.
	r->rig_recenter_expected = r->rig_recenters >= 2;
	r->rig_recenter_ok = r->rig_recenters < 2 || r->rig_repeat_max >= 2;
	// A head that moved and passed the recenter check succeeds. One that moved but failed the
	// check reports recenters that never returned. Otherwise the head never moved or went
	// non-finite.
	if (r->rig_moved && r->rig_recenter_ok) {
		snprintf(r->rig_note, sizeof(r->rig_note), "rig held by '%s': head travelled %.3f m, %u recenter(s)%s",
		         r->rig_device, (double)travel, r->rig_recenters,
		         r->rig_recenter_expected ? " returned to rig_initial" : " (no recenter to assert)");
	} else if (r->rig_moved) {
		snprintf(r->rig_note, sizeof(r->rig_note), "FAIL: %u recenter(s) fired on '%s' but the head never returned to one pose",
		         r->rig_recenters, r->rig_device);
	} else {
		snprintf(r->rig_note, sizeof(r->rig_note), "FAIL: rig role on '%s' but the head %s (travel %.4f m over %u samples)",
		         r->rig_device, finite ? "never moved" : "went non-finite", (double)travel, count);
	}
}
