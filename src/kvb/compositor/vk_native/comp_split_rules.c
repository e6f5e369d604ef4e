// The output-device split's rules (comp_split_rules.h).
#include "comp_split_rules.h"

#include "u_debug.h"

#include <stddef.h>
#include <string.h>

bool
comp_split_weave_on_scanout_value(const char *value)
{
	if (value == NULL) {
		return true;
	}
	switch (value[0]) {
	case '0':
	case 'f':
	case 'F':
	case 'n':
	case 'N': return false;
	default: break;
	}
	return strcmp(value, "off") != 0 && strcmp(value, "OFF") != 0 && strcmp(value, "Off") != 0;
}

bool
comp_split_same_adapter_value(const char *value)
{
	return value == NULL || value[0] != '0';
}

bool
comp_split_test_switch_value(const char *value)
{
	return value != NULL && value[0] == '1';
}

static const char *
option_text(const char *name, char *buf, size_t size)
{
	return u_debug_option_lookup(name, buf, size, NULL);
}

static bool
read_weave_on_scanout(void)
{
	char buf[64];
	return comp_split_weave_on_scanout_value(option_text("HVN_WEAVE_ON_SCANOUT", buf, sizeof(buf)));
}

static bool
read_same_adapter(void)
{
	char buf[64];
	return comp_split_same_adapter_value(option_text("HVN_SPLIT_SAME_ADAPTER", buf, sizeof(buf)));
}

// A software scanout adapter takes the same-adapter split only when the
// switch is set to something.
static bool
read_software_override(void)
{
	char buf[64];
	const char *v = option_text("HVN_SPLIT_SAME_ADAPTER", buf, sizeof(buf));
	return v != NULL && v[0] != '\0';
}

static bool
read_fail_stage_a(void)
{
	char buf[64];
	return comp_split_test_switch_value(option_text("HVN_TEST_SPLIT_FAIL_STAGEA", buf, sizeof(buf)));
}

static bool
read_fake_dp_refuse(void)
{
	char buf[64];
	return comp_split_test_switch_value(option_text("HVN_TEST_FAKE_DP_REFUSE", buf, sizeof(buf)));
}

U_DEBUG_GET_ONCE_IMPL(bool, weave_on_scanout_once, read_weave_on_scanout())
U_DEBUG_GET_ONCE_IMPL(bool, same_adapter_once, read_same_adapter())
U_DEBUG_GET_ONCE_IMPL(bool, software_override_once, read_software_override())
U_DEBUG_GET_ONCE_IMPL(bool, fail_stage_a_once, read_fail_stage_a())
U_DEBUG_GET_ONCE_IMPL(bool, fake_dp_refuse_once, read_fake_dp_refuse())

bool
comp_split_weave_on_scanout_enabled(void)
{
	return weave_on_scanout_once();
}

bool
comp_split_same_adapter_switch(void)
{
	return same_adapter_once();
}

bool
comp_split_test_fail_stage_a(void)
{
	return fail_stage_a_once();
}

bool
comp_split_test_fake_dp_refuse(void)
{
	return fake_dp_refuse_once();
}

void
comp_split_decide_env(const struct comp_split_inputs *in, const struct comp_split_env *env, struct comp_split_decision *out)
{
	memset(out, 0, sizeof(*out));
	out->detail = "";
	out->reason = COMP_SPLIT_KILLED_BY_ENV;
	out->staged_ingress = env != NULL && env->ingress != NULL && strcmp(env->ingress, "staged") == 0;

	if (in == NULL || !in->enabled) {
		return;
	}
	out->wanted = 1;
	if (in->forced_reason != NULL) {
		out->detail = in->forced_reason;
		out->reason = in->forced_reason;
		return;
	}
	if (!in->scanout_resolved) {
		out->detail = COMP_SPLIT_SCANOUT_UNRESOLVABLE;
		out->reason = COMP_SPLIT_SCANOUT_UNRESOLVABLE;
		return;
	}
	if (in->render_luid_low == in->scanout_luid_low && in->render_luid_high == in->scanout_luid_high) {
		out->same_adapter = 1;
		if (!in->allow_same_adapter) {
			out->reason = COMP_SPLIT_SAME_ADAPTER;
			return;
		}
		const bool forced_on = env != NULL && env->same_adapter != NULL && env->same_adapter[0] != '\0';
		if (in->scanout_software && !forced_on) {
			out->reason = COMP_SPLIT_SOFTWARE_SCANOUT;
			return;
		}
	}
	out->split = 1;
	out->scanout_luid_low = in->scanout_luid_low;
	out->scanout_luid_high = in->scanout_luid_high;
	out->detail = NULL;
	out->reason = NULL;
}

void
comp_split_decide(const struct comp_split_inputs *inputs, struct comp_split_decision *out)
{
	char buf[64];
	struct comp_split_env env = {
	    // Only its presence matters here, read once like the switch itself.
	    .same_adapter = software_override_once() ? "1" : NULL,
	    .ingress = option_text("HVN_SPLIT_INGRESS", buf, sizeof(buf)),
	};
	comp_split_decide_env(inputs, &env, out);
}

const char *
comp_vk_split_forced_reason(bool timeline_semaphores,
                            bool has_hwnd,
                            bool shared_texture_session,
                            uint32_t panel_width,
                            uint32_t panel_height,
                            uint64_t render_luid)
{
	if (!timeline_semaphores) {
		return COMP_SPLIT_NO_TIMELINE_SEMAPHORE;
	}
	if (!has_hwnd) {
		return COMP_SPLIT_NO_HWND;
	}
	if (shared_texture_session) {
		return COMP_SPLIT_SHARED_TEXTURE_SESSION;
	}
	if (panel_width == 0 || panel_height == 0) {
		return COMP_SPLIT_NO_PANEL_DIMENSIONS;
	}
	if (render_luid == 0) {
		return COMP_SPLIT_RENDER_UNRESOLVABLE;
	}
	return NULL;
}

const char *
comp_d3d11_split_preset_reason(bool has_hwnd, bool shared_texture_session)
{
	if (!has_hwnd) {
		return COMP_SPLIT_NO_HWND;
	}
	if (shared_texture_session) {
		return COMP_SPLIT_SHARED_TEXTURE_SESSION;
	}
	return NULL;
}

const char *
comp_split_stage_a_detail(enum comp_split_stage_a_failure failure, const char *transport_error)
{
	switch (failure) {
	case COMP_SPLIT_FAIL_NONE: return "";
	case COMP_SPLIT_FAIL_DEVICE: return "D3D11CreateDevice failed";
	case COMP_SPLIT_FAIL_FACTORY: return "scanout DXGI factory unavailable";
	case COMP_SPLIT_FAIL_TRANSPORT:
		return transport_error != NULL && transport_error[0] != '\0' ? transport_error
		                                                             : "cross-adapter heap unsupported";
	case COMP_SPLIT_FAIL_EGRESS: return "egress share failed";
	case COMP_SPLIT_FAIL_DP: return "the display processor declined a weaver on the scanout adapter";
	case COMP_SPLIT_FAIL_TARGET: return "scanout swapchain creation failed";
	case COMP_SPLIT_FAIL_TEST: return "HVN_TEST_SPLIT_FAIL_STAGEA=1 (test switch)";
	}
	return "";
}

const char *
comp_split_stage_a_code(enum comp_split_stage_a_failure failure)
{
	if (failure == COMP_SPLIT_FAIL_NONE) {
		return NULL;
	}
	return failure == COMP_SPLIT_FAIL_DP ? COMP_SPLIT_DP_REFUSED_SCANOUT : COMP_SPLIT_STAGE_A_FAILED;
}

const char *
comp_split_retire_code(const char *code)
{
	return code != NULL && code[0] != '\0' ? code : COMP_SPLIT_STAGE_A_FAILED;
}

bool
comp_split_layout_note(struct comp_split_layout *layout, uint32_t columns, uint32_t rows)
{
	const uint64_t key = ((uint64_t)columns << 20) | rows;
	if (key == layout->key) {
		return false;
	}
	layout->generation += 1;
	layout->key = key;
	layout->columns = columns;
	layout->rows = rows;
	return true;
}

bool
comp_split_keyed_mutex_skip_logged(uint64_t skip)
{
	return skip != 0 && (skip - 1) % 300 == 0;
}

#define FOLLOW_GRACE_NS 500000000ull
#define FOLLOW_REPEAT_NS 5000000000ull

bool
comp_split_follow_step(struct comp_split_follow *f,
                       uint32_t client_width,
                       uint32_t client_height,
                       uint32_t chain_width,
                       uint32_t chain_height,
                       uint64_t now_ns,
                       uint64_t *out_age_ms)
{
	if (out_age_ms != NULL) {
		*out_age_ms = 0;
	}
	if (client_width == 0 || client_height == 0 || (client_width == chain_width && client_height == chain_height)) {
		f->mismatch_since_ns = 0;
		return false;
	}
	if (f->mismatch_since_ns == 0) {
		// A clock at exactly 0 still starts a measurement.
		f->mismatch_since_ns = now_ns != 0 ? now_ns : 1;
		f->mismatch_frames = 0;
		return false;
	}
	f->mismatch_frames += 1;
	const uint64_t age = now_ns > f->mismatch_since_ns ? now_ns - f->mismatch_since_ns : 0;
	if (age < FOLLOW_GRACE_NS) {
		return false;
	}
	if (f->last_warning_ns != 0 && now_ns - f->last_warning_ns < FOLLOW_REPEAT_NS) {
		return false;
	}
	f->last_warning_ns = now_ns != 0 ? now_ns : 1;
	if (out_age_ms != NULL) {
		*out_age_ms = age / 1000000ull;
	}
	return true;
}

bool
comp_split_hud_origin(uint32_t chain_width,
                      uint32_t chain_height,
                      uint32_t image_width,
                      uint32_t image_height,
                      uint32_t *out_x,
                      uint32_t *out_y)
{
	if (image_width == 0 || image_height == 0 || (uint64_t)chain_width < (uint64_t)image_width + 10 ||
	    (uint64_t)chain_height < (uint64_t)image_height + 10) {
		return false;
	}
	*out_x = 10;
	*out_y = chain_height - image_height - 10;
	return true;
}
