// The D3D11 output-device split's bookkeeping (comp_d3d11_split_logic.h).
#include "comp_d3d11_split_logic.h"

#include <string.h>

#define NS_PER_SECOND 1000000000ull

// Computes, without touching a device, the same two results that stage A works out inline: the
// reason code and the text of the DISABLED line.
void
comp_d3d11_split_outcome_of(const struct comp_split_decision *d,
                            enum comp_split_stage_a_failure failure,
                            const char *bridge_reason,
                            struct comp_d3d11_split_outcome *out)
{
	// Both fields start null, which is the active-split outcome that the early returns below rely
	// on.
	out->disabled_detail = NULL;
	out->code = NULL;
	// A missing decision is treated as a failed stage A.
	if (d == NULL) {
		out->code = COMP_SPLIT_STAGE_A_FAILED;
		return;
	}
	if (!d->split) {
		out->code = d->reason;
		// The same-adapter refusals have their own lines; the switch being
		// off has the weave placement's.
		if (!d->same_adapter && d->wanted && d->detail != NULL && d->detail[0] != '\0') {
			out->disabled_detail = d->detail;
		}
		return;
	}
	// A split whose scanout side was built leaves both code and detail null.
	if (failure == COMP_SPLIT_FAIL_NONE) {
		return;
	}
	out->code = comp_split_stage_a_code(failure);
	out->disabled_detail = comp_split_stage_a_detail(failure, bridge_reason);
}

uint64_t
comp_d3d11_split_layout_key(uint32_t columns, uint32_t rows, uint32_t views)
{
	// columns end up in bits 40 and above, rows start at bit 20, and views sit in the low 20 bits.
	// For example, (4, 2, 8) gives 0x40000200008.
	return ((((uint64_t)columns << 20) | (uint64_t)rows) << 20) | (uint64_t)views;
}

bool
comp_d3d11_split_layout_note(struct comp_d3d11_split_layout *layout, uint32_t columns, uint32_t rows, uint32_t views)
{
	// Checked before the key is built: every accepted layout has non-zero views, so its key is
	// never 0 and the first real layout always differs from the zeroed state.
	if (columns == 0 || rows == 0 || views == 0) {
		return false;
	}
	const uint64_t key = comp_d3d11_split_layout_key(columns, rows, views);
	if (key == layout->key) {
		return false;
	}
	layout->key = key;
	// The first layout makes generation 1.
	layout->generation++;
	return true;
}

void
comp_d3d11_split_choose_slot(bool repaint, int picked, int found_for_seq, int current, struct comp_d3d11_split_slot_choice *out)
{
	out->slot = -1;
	out->make_current = false;
	out->transition_frame = false;
	// Only an application frame can change the current slot. picked wins over found_for_seq, and
	// only a slot found by sequence marks a transition frame.
	if (!repaint) {
		if (picked >= 0) {
			out->slot = picked;
			out->make_current = true;
			return;
		}
		if (found_for_seq >= 0) {
			out->slot = found_for_seq;
			out->make_current = true;
			out->transition_frame = true;
			return;
		}
	}
	// A repaint, or an application frame with neither slot, reuses the current slot without making
	// it current again; any negative current becomes -1.
	out->slot = current >= 0 ? current : -1;
}

void
comp_d3d11_split_fit_slot(uint32_t slot_width,
                          uint32_t slot_height,
                          uint32_t columns,
                          uint32_t rows,
                          uint32_t *view_width,
                          uint32_t *view_height)
{
	// These zero checks also keep the divisions below from dividing by 0.
	if (slot_width == 0 || slot_height == 0 || columns == 0 || rows == 0) {
		return;
	}
	// For example, a 3840 by 2160 slot with a 4 by 2 grid and 960 by 1080 views is kept as is. A
	// 3000 by 2000 slot gives 750 by 1000 views, with any remainder of the division dropped.
	if (slot_width == *view_width * columns && slot_height == *view_height * rows) {
		return;
	}
	*view_width = slot_width / columns;
	*view_height = slot_height / rows;
}

bool
comp_d3d11_split_stale_note(struct comp_d3d11_split_stale *stale, uint64_t generation)
{
	// Every refusal is counted, whether or not its line is due.
	stale->refusals++;
	// Storing generation + 1 keeps 0 free to mean nothing logged, so generation 0 can still be
	// logged once.
	if (stale->logged_generation_plus_one == generation + 1) {
		return false;
	}
	stale->logged_generation_plus_one = generation + 1;
	return true;
}

bool
comp_d3d11_split_once_per_second(uint64_t *last_ns, uint64_t now_ns)
{
	// The difference is taken in unsigned arithmetic, so a now_ns earlier than *last_ns wraps to a
	// large value and counts as due.
	if (*last_ns != 0 && now_ns - *last_ns < NS_PER_SECOND) {
		return false;
	}
	// A clock at 0 would look like "never": keep a non-zero mark.
	*last_ns = now_ns != 0 ? now_ns : 1;
	return true;
}

bool
comp_d3d11_split_skip_note(struct comp_d3d11_split_skips *skips, bool superseded, uint64_t now_ns)
{
	// The counters grow on every skip; only the log line is rate-limited.
	skips->skipped++;
	if (superseded) {
		skips->superseded++;
	}
	return comp_d3d11_split_once_per_second(&skips->last_log_ns, now_ns);
}

bool
comp_d3d11_split_recipe_check(struct comp_d3d11_split_recipe *recipe,
                              uint32_t slot_mode,
                              bool slot_opaque,
                              uint32_t mode,
                              bool opaque,
                              uint64_t mask_id,
                              bool *out_log)
{
	*out_log = false;
	// A matching recipe returns at once without touching the counters.
	if (slot_mode == mode && slot_opaque == opaque) {
		return true;
	}
	recipe->refusals++;
	// A mask_id of 0 logs every refusal; a non-zero one logs only when it differs from the last
	// mask logged.
	if (mask_id == 0 || mask_id != recipe->logged_mask) {
		*out_log = true;
		recipe->logged_mask = mask_id;
	}
	return false;
}

bool
comp_d3d11_split_clamp_to_panel(uint32_t *width, uint32_t *height, uint32_t panel_width, uint32_t panel_height)
{
	bool clamped = false;
	if (panel_width != 0 && *width > panel_width) {
		*width = panel_width;
		clamped = true;
	}
	if (panel_height != 0 && *height > panel_height) {
		*height = panel_height;
		clamped = true;
	}
	return clamped;
}

// memcpy writes and reads in the machine's byte order and works at any alignment of at.
static void
put_u32(uint8_t *out, size_t at, uint32_t v)
{
	memcpy(out + at, &v, sizeof(v));
}

static uint32_t
get_u32(const uint8_t *in, size_t at)
{
	uint32_t v;
	memcpy(&v, in + at, sizeof(v));
	return v;
}

void
comp_d3d11_split_meta_pack(const struct comp_d3d11_split_meta *m, uint8_t out[COMP_D3D11_SPLIT_META_SIZE])
{
	// Zeroing first leaves the padding bytes and the bridge's bytes 48 to 79 at 0.
	memset(out, 0, COMP_D3D11_SPLIT_META_SIZE);
	out[0] = m->has_2d ? 1 : 0;
	put_u32(out, 4, m->mode);
	put_u32(out, 8, m->mask_kind);
	out[12] = m->opaque ? 1 : 0;
	put_u32(out, 16, m->region_width);
	put_u32(out, 20, m->region_height);
	put_u32(out, 24, m->backdrop_width);
	put_u32(out, 28, m->backdrop_height);
	// The signed offsets are stored as their bit patterns, and unpack's cast back restores
	// negative values.
	put_u32(out, 32, (uint32_t)m->x);
	put_u32(out, 36, (uint32_t)m->y);
	put_u32(out, 40, m->width);
	put_u32(out, 44, m->height);
	// Byte 48 onwards belongs to the bridge.
}

void
comp_d3d11_split_meta_unpack(const uint8_t in[COMP_D3D11_SPLIT_META_SIZE], struct comp_d3d11_split_meta *m)
{
	m->has_2d = in[0] != 0;
	m->mode = get_u32(in, 4);
	m->mask_kind = get_u32(in, 8);
	m->opaque = in[12] != 0;
	m->region_width = get_u32(in, 16);
	m->region_height = get_u32(in, 20);
	m->backdrop_width = get_u32(in, 24);
	m->backdrop_height = get_u32(in, 28);
	m->x = (int32_t)get_u32(in, 32);
	m->y = (int32_t)get_u32(in, 36);
	m->width = get_u32(in, 40);
	m->height = get_u32(in, 44);
	// Unlike pack, unpack also reads the bridge's fields: plane_flags at byte 48 and the three
	// 64-bit generations at bytes 56, 64 and 72.
	m->plane_flags = get_u32(in, 48);
	for (size_t i = 0; i < 3; i++) {
		memcpy(&m->plane_generation[i], in + 56 + 8 * i, sizeof(uint64_t));
	}
}
