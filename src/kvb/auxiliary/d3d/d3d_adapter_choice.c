// The render and scanout adapter decisions over adapter lists.
#include "d3d_adapter_choice.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Per-step decision logs go through this macro, so they print only at the caller's verbosity.
#define LOG_STEP(verbosity, ...) U_LOG_IFL_I(verbosity, __VA_ARGS__)

bool
d3d_adapter_is_software_or_remote(uint32_t vendor_id, uint32_t device_id, uint32_t adapter_flags)
{
	// The software or remote flag alone excludes an adapter. A true result drops it from the
	// render candidates and from both scanout searches.
	if ((adapter_flags & D3D_ADAPTER_FLAG_SOFTWARE) != 0 || (adapter_flags & D3D_ADAPTER_FLAG_REMOTE) != 0) {
		return true;
	}
	// Apart from the flags, this one fixed vendor and device pair is also treated as software or
	// remote.
	return vendor_id == 0x1414 && device_id == 0x008C;
}

/*
 *
 * Feature-level cache: process-wide, never cleared (a race only probes
 * twice).
 *
 */

#define FEATURE_CACHE_SIZE 64

// Entries are keyed by adapter LUID plus the requested level, not by list index. An adapter that
// shows up at a different index therefore reuses its earlier probe result.
struct feature_cache_entry
{
	uint32_t luid_low;
	int32_t luid_high;
	uint32_t level;
	// Holds whether the probe's HRESULT was non-negative; a failed probe is stored as false.
	bool meets;
};

static struct feature_cache_entry g_cache[FEATURE_CACHE_SIZE];
// Counts the filled slots and stops at FEATURE_CACHE_SIZE. Once the cache is full, new results are
// probed on every call but not stored.
static uint32_t g_cache_count;
// The first logged choice sets this to 1 through an atomic exchange, so the choice line prints
// once per process until a reset.
static int32_t g_choice_logged;

// Zeroing the count empties the cache, because lookups only scan the first g_cache_count entries.
void
d3d_render_reset_for_tests(void)
{
	g_cache_count = 0;
	g_choice_logged = 0;
}

// 1 meets; 0 the cache says it does not; negative: the probe (a device
// creation) failed now with that HRESULT, which is cached as not met.
static long
meets_feature_level(const struct d3d_adapter_desc *desc,
                    uint32_t index,
                    uint32_t level,
                    const struct d3d_render_env *env)
{
	// The second bound keeps the scan inside the array whatever the count holds.
	for (uint32_t i = 0; i < g_cache_count && i < FEATURE_CACHE_SIZE; i++) {
		const struct feature_cache_entry *e = &g_cache[i];
		if (e->luid_low == desc->luid_low && e->luid_high == desc->luid_high && e->level == level) {
			return e->meets ? 1 : 0;
		}
	}
	// The probe receives the adapter's list index, while the cache key is its LUID.
	long hr = env->probe_feature_level(env->user, index, level);
	// When the cache is full, the result is still returned but not remembered.
	if (g_cache_count < FEATURE_CACHE_SIZE) {
		g_cache[g_cache_count] = (struct feature_cache_entry){desc->luid_low, desc->luid_high, level, hr >= 0};
		g_cache_count++;
	}
	// A cached failure reads back later as 0, so only the call that actually ran the probe sees
	// the negative HRESULT. Example: a failing probe returns its hr now, then 0 on the next call
	// for the same LUID and level.
	return hr >= 0 ? 1 : hr;
}

/*
 *
 * Ordering and reason.
 *
 */

static int
compare_candidates(const void *pa, const void *pb)
{
	// Sort keys in order: more dedicated VRAM first, then the higher kind value, then the lower
	// adapter index. Example: 4 GiB at index 2 sorts ahead of 512 MiB at index 0 on VRAM alone.
	const struct d3d_adapter_candidate *a = (const struct d3d_adapter_candidate *)pa;
	const struct d3d_adapter_candidate *b = (const struct d3d_adapter_candidate *)pb;
	if (a->desc.dedicated_video_memory != b->desc.dedicated_video_memory) {
		return a->desc.dedicated_video_memory > b->desc.dedicated_video_memory ? -1 : 1;
	}
	if (a->kind != b->kind) {
		return a->kind > b->kind ? -1 : 1;
	}
	return a->index < b->index ? -1 : (a->index > b->index ? 1 : 0);
}

void
d3d_order_candidates(struct d3d_adapter_candidate *candidates, uint32_t count)
{
	// qsort is not stable; the index tiebreak still gives a fixed order as long as indices differ.
	qsort(candidates, count, sizeof(*candidates), compare_candidates);
}

// Names the sort key that separated the first two entries, so the array must already be ordered by
// d3d_order_candidates.
const char *
d3d_choice_reason(const struct d3d_adapter_candidate *ordered, uint32_t count)
{
	if (count <= 1) {
		return "only candidate";
	}
	if (ordered[0].desc.dedicated_video_memory != ordered[1].desc.dedicated_video_memory) {
		return "most VRAM";
	}
	// With equal VRAM and equal kind, only the index can have decided.
	if (ordered[0].kind == ordered[1].kind) {
		return "lowest index (tie)";
	}
	return "adapter type";
}

/*
 *
 * Forced choice.
 *
 */

static const char *
forced_reason(enum u_option_source source, int what)
{
	// Rows follow the setting's source and columns follow the FORCED_* order.
	static const char *const texts[3][4] = {
	    {"env-forced: scanout", "env-forced: igpu", "env-forced: dgpu", "env-forced: index"},
	    {"user-forced: scanout", "user-forced: igpu", "user-forced: dgpu", "user-forced: index"},
	    {"machine-forced: scanout", "machine-forced: igpu", "machine-forced: dgpu", "machine-forced: index"},
	};
	// Any source other than the user file or the machine registry, including none, maps to the env
	// row.
	int row = source == U_OPTION_SOURCE_USER_FILE ? 1 : (source == U_OPTION_SOURCE_MACHINE_REG ? 2 : 0);
	return texts[row][what];
}

// These values are column indexes into the texts table in forced_reason, so their order must match
// it.
enum
{
	FORCED_SCANOUT,
	FORCED_IGPU,
	FORCED_DGPU,
	FORCED_INDEX,
};

// True with out filled when the setting forces a choice.
static bool
env_forced_adapter(const struct d3d_adapter_candidate *candidates,
                   uint32_t count,
                   int32_t x,
                   int32_t y,
                   uint32_t width,
                   uint32_t height,
                   const struct d3d_render_env *env,
                   struct d3d_render_decision *out)
{
	// The buffer is zeroed, so it holds a terminator even if the callback writes nothing.
	char value[64];
	enum u_option_source source = U_OPTION_SOURCE_NONE;
	memset(value, 0, sizeof(value));
	// A missing callback, a false return or an empty value all mean no forced choice, and the
	// normal ordering applies.
	if (env->forced_setting == NULL || !env->forced_setting(env->user, value, sizeof(value), &source) ||
	    value[0] == '\0') {
		return false;
	}

	if (strcmp(value, "scanout") == 0) {
		// Locating the scanout adapter needs the panel rectangle; a zero width or height means no
		// panel info is available.
		if (width == 0 || height == 0) {
			U_LOG_W("HVN_D3D_FORCE_GPU=scanout: no display info available — ignoring");
			return false;
		}
		struct d3d_adapter_desc desc;
		bool has_description = false;
		memset(&desc, 0, sizeof(desc));
		if (env->scanout == NULL || !env->scanout(env->user, x, y, width, height, &desc, &has_description)) {
			U_LOG_W("HVN_D3D_FORCE_GPU=scanout: could not resolve the panel's scanout adapter (panel %ux%u at "
			        "%d,%d) — ignoring",
			        width, height, x, y);
			return false;
		}
		if (!has_description) {
			U_LOG_W("HVN_D3D_FORCE_GPU=scanout: the scanout adapter has no description — ignoring");
			return false;
		}
		const char *reason = forced_reason(source, FORCED_SCANOUT);
		U_LOG_W("%s: adapter '%ls' (scans out the panel %ux%u at %d,%d)", reason, desc.description, width, height,
		        x, y);
		// This pick takes its description from the scanout callback and never sets adapter_index.
		// The adapter need not be among the candidates.
		out->pick = D3D_RENDER_PICK_SCANOUT;
		out->chosen = desc;
		out->reason = reason;
		out->forced = true;
		return true;
	}

	// This check comes after the scanout branch, because a scanout force can succeed with no
	// surviving candidates.
	if (count == 0) {
		U_LOG_W("HVN_D3D_FORCE_GPU=%s: no usable adapter found — ignoring", value);
		return false;
	}

	const bool igpu = strcmp(value, "igpu") == 0 || strcmp(value, "integrated") == 0;
	const bool dgpu = strcmp(value, "dgpu") == 0 || strcmp(value, "discrete") == 0;
	if (igpu || dgpu) {
		// Strict comparisons keep the earliest candidate on ties. Example: with VRAM 128 MB, 8 GB
		// and 128 MB, igpu picks the first 128 MB entry and dgpu picks the 8 GB one.
		uint32_t best = 0;
		for (uint32_t i = 1; i < count; i++) {
			const uint64_t m = candidates[i].desc.dedicated_video_memory;
			const uint64_t b = candidates[best].desc.dedicated_video_memory;
			if ((igpu && m < b) || (dgpu && m > b)) {
				best = i;
			}
		}
		const char *reason = forced_reason(source, igpu ? FORCED_IGPU : FORCED_DGPU);
		U_LOG_W("%s: adapter '%ls' (dedicated VRAM %llu MB)", reason, candidates[best].desc.description,
		        (unsigned long long)(candidates[best].desc.dedicated_video_memory >> 20));
		out->pick = D3D_RENDER_PICK_CANDIDATE;
		out->adapter_index = candidates[best].index;
		out->chosen = candidates[best].desc;
		out->reason = reason;
		out->forced = true;
		return true;
	}

	// Digits are read up to the first non-digit, so "2abc" reads as 2. The number is matched
	// against the adapter's original list index, not its position among candidates.
	if (value[0] >= '0' && value[0] <= '9') {
		unsigned long long wanted = 0;
		for (const char *p = value; *p >= '0' && *p <= '9'; p++) {
			wanted = wanted * 10 + (unsigned long long)(*p - '0');
			// Stops once the value exceeds 32 bits; such a value can equal no uint32_t index, so
			// the search below finds nothing.
			if (wanted > 0xFFFFFFFFull) {
				break;
			}
		}
		// Only adapters that survived the exclusions can be picked this way.
		for (uint32_t i = 0; i < count; i++) {
			if ((unsigned long long)candidates[i].index == wanted) {
				const char *reason = forced_reason(source, FORCED_INDEX);
				U_LOG_W("%s: adapter[%u] '%ls'", reason, candidates[i].index, candidates[i].desc.description);
				out->pick = D3D_RENDER_PICK_CANDIDATE;
				out->adapter_index = candidates[i].index;
				out->chosen = candidates[i].desc;
				out->reason = reason;
				out->forced = true;
				return true;
			}
		}
		U_LOG_W("HVN_D3D_FORCE_GPU=%s: no usable adapter at that index — ignoring", value);
		return false;
	}

	U_LOG_W("HVN_D3D_FORCE_GPU=%s: unrecognized value — ignoring", value);
	return false;
}

/*
 *
 * Render decision.
 *
 */

void
d3d_render_decide(const struct d3d_adapter_desc *adapters,
                  uint32_t adapter_count,
                  int32_t panel_x,
                  int32_t panel_y,
                  uint32_t panel_width,
                  uint32_t panel_height,
                  uint32_t min_feature_level,
                  enum u_logging_level verbosity,
                  const struct d3d_render_env *env,
                  struct d3d_render_decision *out)
{
	// The output starts cleared with pick NONE and reason "unresolved", so every early return
	// leaves a defined decision.
	memset(out, 0, sizeof(*out));
	out->pick = D3D_RENDER_PICK_NONE;
	out->reason = "unresolved";

	// With no adapters the array stays NULL and count stays 0. The forced setting is still
	// checked, so a scanout force can still resolve.
	struct d3d_adapter_candidate *candidates =
	    adapter_count > 0 ? (struct d3d_adapter_candidate *)calloc(adapter_count, sizeof(*candidates)) : NULL;
	if (adapter_count > 0 && candidates == NULL) {
		U_LOG_E("render adapter: out of memory for %u candidates", adapter_count);
		return;
	}
	uint32_t count = 0;
	for (uint32_t i = 0; i < adapter_count; i++) {
		const struct d3d_adapter_desc *d = &adapters[i];
		if (d3d_adapter_is_software_or_remote(d->vendor_id, d->device_id, d->flags)) {
			LOG_STEP(verbosity, "render adapter: skipping '%ls' (software or remote).", d->description);
			continue;
		}
		// The list index i is passed for probing and is kept in the candidate as its index.
		long meets = meets_feature_level(d, i, min_feature_level, env);
		if (meets < 0) {
			// A failed probe excludes the adapter just as a below-level result does; the hr is
			// printed as an unsigned bit pattern.
			LOG_STEP(verbosity, "render adapter: feature-level probe failed (hr 0x%08lx) — excluded.",
			         (unsigned long)meets);
			continue;
		}
		if (meets == 0) {
			LOG_STEP(verbosity, "render adapter: skipping '%ls' (below the required feature level).",
			         d->description);
			continue;
		}
		// count never exceeds adapter_count, so the array allocated above always has room.
		struct d3d_adapter_candidate *c = &candidates[count++];
		c->desc = *d;
		c->index = i;
		// Kind splits only on the VRAM limit and serves as the second sort key.
		c->kind = d->dedicated_video_memory < D3D_INTEGRATED_VRAM_LIMIT ? D3D_ADAPTER_KIND_INTEGRATED
		                                                                 : D3D_ADAPTER_KIND_DISCRETE;
		LOG_STEP(verbosity, "render adapter: candidate[%u] '%ls', dedicated VRAM %llu MB, kind %d.", i,
		         d->description, (unsigned long long)(d->dedicated_video_memory >> 20), (int)c->kind);
	}

	// A forced setting overrides the ordering, and it sees only the filtered candidates.
	if (env_forced_adapter(candidates, count, panel_x, panel_y, panel_width, panel_height, env, out)) {
		free(candidates);
		return;
	}
	if (count == 0) {
		LOG_STEP(verbosity, "render adapter: no adapter survived the exclusions.");
		free(candidates);
		return;
	}
	// After sorting, the first candidate is the pick, and its reason comes from comparing it with
	// the second.
	d3d_order_candidates(candidates, count);
	out->pick = D3D_RENDER_PICK_CANDIDATE;
	out->adapter_index = candidates[0].index;
	out->chosen = candidates[0].desc;
	out->reason = d3d_choice_reason(candidates, count);
	out->forced = false;
	free(candidates);
}

void
d3d_render_log_choice_once(const struct d3d_render_decision *decision, const struct d3d_render_env *env)
{
	// The exchange sets the flag and returns the old value in one step, so only one of several
	// concurrent callers logs. A NONE decision does not use up the flag.
	if (decision->pick == D3D_RENDER_PICK_NONE || __atomic_exchange_n(&g_choice_logged, 1, __ATOMIC_RELAXED) != 0) {
		return;
	}
	struct d3d_adapter_desc hp;
	memset(&hp, 0, sizeof(hp));
	// With no callback, or when the callback fails, the verdict stays "unverified" and the log
	// shows a placeholder name.
	const bool known = env->high_performance != NULL && env->high_performance(env->user, &hp);
	const char *verdict = "unverified";
	if (known) {
		// Only LUIDs are compared, so descriptions play no part in MATCH.
		verdict = hp.luid_low == decision->chosen.luid_low && hp.luid_high == decision->chosen.luid_high
		              ? "MATCH"
		              : "DIVERGES";
	}
	// luid_high is cast through uint32_t so that a negative value prints as its 32-bit pattern.
	U_LOG_W("ADR-037 render adapter: '%ls' LUID=%08lx:%08lx (%s); DXGI HIGH_PERFORMANCE picks '%ls' — %s (#918)",
	        decision->chosen.description, (unsigned long)(uint32_t)decision->chosen.luid_high,
	        (unsigned long)decision->chosen.luid_low, decision->reason, known ? hp.description : L"<unavailable>",
	        verdict);
}

/*
 *
 * Scanout decision.
 *
 */

int32_t
d3d_scanout_pick(const wchar_t *monitor_name,
                 const void *monitor,
                 const struct d3d_display_path *paths,
                 uint32_t path_count,
                 const struct d3d_scanout_adapter *adapters,
                 uint32_t adapter_count,
                 enum u_logging_level verbosity)
{
	// Only the first path whose GDI name matches is used.
	const struct d3d_display_path *path = NULL;
	for (uint32_t i = 0; i < path_count; i++) {
		if (wcscmp(paths[i].gdi_name, monitor_name) == 0) {
			path = &paths[i];
			break;
		}
	}
	if (path != NULL) {
		// The returned value indexes adapters, not paths.
		for (uint32_t i = 0; i < adapter_count; i++) {
			const struct d3d_adapter_desc *d = &adapters[i].desc;
			if (d3d_adapter_is_software_or_remote(d->vendor_id, d->device_id, d->flags)) {
				continue;
			}
			if (d->luid_low == path->luid_low && d->luid_high == path->luid_high) {
				LOG_STEP(verbosity, "scanout: display path '%ls' is driven by adapter '%ls' (LUID %08lx:%08lx).",
				         monitor_name, d->description, (unsigned long)(uint32_t)d->luid_high,
				         (unsigned long)d->luid_low);
				return (int32_t)i;
			}
		}
		LOG_STEP(verbosity,
		         "scanout: display path '%ls' names LUID %08lx:%08lx, which no DXGI hardware adapter reports — "
		         "falling back to the output walk.",
		         monitor_name, (unsigned long)(uint32_t)path->luid_high, (unsigned long)path->luid_low);
	} else {
		LOG_STEP(verbosity, "scanout: no active display path for '%ls' — falling back to the output walk.",
		         monitor_name);
	}

	// The fallback matches by monitor handle identity against each adapter's enumerated outputs.
	for (uint32_t i = 0; i < adapter_count; i++) {
		const struct d3d_adapter_desc *d = &adapters[i].desc;
		if (d3d_adapter_is_software_or_remote(d->vendor_id, d->device_id, d->flags)) {
			continue;
		}
		for (uint32_t o = 0; o < adapters[i].output_count; o++) {
			if (adapters[i].output_monitors[o] == monitor) {
				LOG_STEP(verbosity, "scanout: monitor '%ls' is enumerated as an output of adapter '%ls'.",
				         monitor_name, d->description);
				return (int32_t)i;
			}
		}
	}
	LOG_STEP(verbosity, "scanout: no hardware adapter claims the panel's monitor.");
	// A return of -1 means no hardware adapter drives the monitor, whether by path LUID or by
	// output.
	return -1;
}
