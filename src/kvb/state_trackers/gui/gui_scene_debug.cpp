// The variable view: a window per root with a widget per variable, or the
// curated view of a few chosen controls (KVB_CURATED_GUI).
#include "gui_common.h"
#include "gui_logic.h"
#include "gui_plot.h"
#include "gui_widgets.h"

#include "m_api.h"
#include "m_filter_fifo.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_sink.h"
#include "u_var.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Draws the debug variable registry every frame in one of two views. In the advanced view,
// u_var_visit opens an ImGui window per root, and draw_element picks a widget from each variable's
// kind. In the curated view, a visit first copies a few named variables into a curated record, and
// then one tabbed window shows them. debug_scene is the gui_program that gui_scene_debug
// registers; it owns the sink-window slots and native-image slots that last across frames. A sink
// is claimed by pointing its u_sink_debug at a slot's chain under the sink's mutex, and
// scene_destroy clears those pointers before it closes the chains.
DEBUG_GET_ONCE_BOOL_OPTION(curated_gui, "KVB_CURATED_GUI", false)

namespace {

// Slots are never released before scene_destroy, so once this many sinks are claimed, further
// sinks are skipped with a single warning.
#define GUI_SINK_SLOTS 32

// usd is the key that render_sink_window and detach_elem search by; rw is the chain whose sink the
// usd points at.
struct sink_slot
{
	struct u_sink_debug *usd;
	struct gui_window_record rw;
};

struct debug_scene
{
	// Must stay the first member, because scene_render and scene_destroy cast the gui_program
	// pointer back to a debug_scene.
	struct gui_program base;
	// The frame context of sinks made for the whole program (none so far;
	// each sink window owns its own chain).
	kvb_frame_context *xfctx;
	// Keyed by u_native_images_debug pointer through gui_widget_native_images_slot; calloc leaves
	// every unid null, which marks a free slot.
	struct gui_widget_native_images natives[GUI_NATIVE_IMAGE_SLOTS];
	struct sink_slot sinks[GUI_SINK_SLOTS];
	// Slots below this index are in use; it only grows.
	uint32_t sink_count;
	// Keeps the capacity warning to one log for the life of the scene.
	bool sinks_full_logged;
};

// Passed as priv through u_var_visit and zeroed by scene_render each frame, so root_index starts
// at 0 and visibility starts clean.
struct draw_state
{
	struct debug_scene *ds;
	struct u_debug_gui *gui;
	// Tracks the collapsing headers of the root being drawn; it is reset on each root and in the
	// curated view.
	struct gui_visibility vis;
	// Counts the roots visited this frame, which on_root_enter uses to place windows on first use.
	uint32_t root_index;
};

// Process-wide, as the checkbox is shared by every variable view.
bool g_advanced_ui = true;
// Set by the first frame once g_advanced_ui has been seeded from KVB_CURATED_GUI, so later
// checkbox changes are not overwritten.
bool g_advanced_ui_set = false;

constexpr ImGuiInputTextFlags RO = ImGuiInputTextFlags_ReadOnly;


/*
 *
 * Sink windows and native-image views.
 *
 */

void
render_sink_window(struct debug_scene *ds, struct u_sink_debug *usd)
{
	// A sink this scene already claimed only has its window drawn.
	for (uint32_t i = 0; i < ds->sink_count; i++) {
		if (ds->sinks[i].usd == usd) {
			gui_window_record_render(&ds->sinks[i].rw);
			return;
		}
	}

	// A sink that already points somewhere else is left alone; this first check avoids building a
	// chain that could not be attached.
	os_mutex_lock(&usd->mutex);
	bool taken = usd->sink != nullptr;
	os_mutex_unlock(&usd->mutex);
	if (taken) {
		return; // another GUI shows it
	}
	// Not counted as full until every slot is taken; a failed chain build does not use up a slot.
	if (ds->sink_count >= GUI_SINK_SLOTS) {
		if (!ds->sinks_full_logged) {
			U_LOG_W("All %u sink windows are in use; further debug sinks are not shown", GUI_SINK_SLOTS);
			ds->sinks_full_logged = true;
		}
		return;
	}

	struct sink_slot *slot = &ds->sinks[ds->sink_count];
	// The chain is built outside the lock; if building fails, sink_count is unchanged and the next
	// frame tries again with the same slot.
	if (!gui_window_record_init_chain(&slot->rw)) {
		return;
	}
	// Checked again under the lock because the sink may have been claimed since the first check;
	// in that case the new chain is closed and the slot stays free.
	os_mutex_lock(&usd->mutex);
	bool attached = usd->sink == nullptr;
	if (attached) {
		usd->sink = &slot->rw.sink;
	}
	os_mutex_unlock(&usd->mutex);
	if (!attached) {
		gui_window_record_close(&slot->rw);
		return;
	}
	// The slot is counted only after the attach succeeds.
	slot->usd = usd;
	ds->sink_count++;
	gui_window_record_render(&slot->rw);
}

void
render_native_images(struct debug_scene *ds, struct u_native_images_debug *unid, bool background)
{
	// Finds or claims the slot for this unid; null when all GUI_NATIVE_IMAGE_SLOTS are taken, and
	// then nothing is drawn.
	struct gui_widget_native_images *w = gui_widget_native_images_slot(ds->natives, GUI_NATIVE_IMAGE_SLOTS, unid);
	if (w == nullptr) {
		return;
	}
	gui_widget_native_images_update(w);
	// Background drawing goes behind all windows (the curated view); otherwise the images are
	// drawn as an inline widget with controls.
	if (background) {
		gui_widget_native_images_render_background(w);
	} else {
		gui_widget_native_images_render(w);
	}
}


/*
 *
 * Widgets of single variables.
 *
 */

void
draw_rgb(const char *name, float rgb[3])
{
	// Hides ImGui's own label and inputs so the name can be drawn as plain text after the swatch.
	ImGui::ColorEdit3(name, rgb,
	                  ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel | ImGuiColorEditFlags_PickerHueWheel);
	ImGui::SameLine();
	ImGui::TextUnformatted(name);
}

void
draw_pose(const char *name, kvb_pose *pose)
{
	// Room for the name plus the longest suffix, ".orientation".
	char label[U_VAR_NAME_STRING_SIZE + 16];
	snprintf(label, sizeof(label), "%s.position", name);
	ImGui::DragFloat3(label, &pose->position.x, 0.005f, -256.0f, 256.0f, "%+f");
	snprintf(label, sizeof(label), "%s.orientation", name);
	ImGui::DragFloat4(label, &pose->orientation.x, 0.005f, -1.0f, 1.0f, "%+f");
	// An all-zero quaternion cannot be normalized, so it becomes identity (0,0,0,1) first;
	// renormalizing each frame means dragging one component rescales the others.
	kvb_quat *q = &pose->orientation;
	if (q->x == 0.0f && q->y == 0.0f && q->z == 0.0f && q->w == 0.0f) {
		q->w = 1.0f;
	}
	math_quat_normalize(q);
}

// A switch: the knob slides over 0.08 s; the state is the variable's GUI flag.
void
draw_toggle(const char *id, bool *on)
{
	// The track is 1.55 frame heights wide and the knob is a circle inside it.
	float h = ImGui::GetFrameHeight();
	float w = h * 1.55f;
	ImVec2 p = ImGui::GetCursorScreenPos();
	if (ImGui::InvisibleButton(id, ImVec2(w, h))) {
		*on = !*on;
	}
	// The knob position t, from 0 to 1, is kept in ImGui storage under the item's id; it defaults
	// to the end state, so a new toggle does not animate.
	ImGuiStorage *storage = ImGui::GetStateStorage();
	ImGuiID key = ImGui::GetItemID();
	float t = storage->GetFloat(key, *on ? 1.0f : 0.0f);
	// At 60 fps, 0.0167 / 0.08 ≈ 0.21, so the knob crosses in about five frames.
	float step = ImGui::GetIO().DeltaTime / 0.08f;
	t = *on ? (t + step > 1.0f ? 1.0f : t + step) : (t - step < 0.0f ? 0.0f : t - step);
	storage->SetFloat(key, t);
	ImDrawList *dl = ImGui::GetWindowDrawList();
	ImU32 bg = ImGui::GetColorU32(*on ? ImGuiCol_ButtonActive : ImGuiCol_FrameBg);
	dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), bg, h * 0.5f);
	float r = h * 0.5f - 1.5f;
	// The knob's centre runs from p.x + r + 1.5 at t = 0 to p.x + w − r − 1.5 at t = 1.
	dl->AddCircleFilled(ImVec2(p.x + r + 1.5f + t * (w - 2.0f * r - 3.0f), p.y + h * 0.5f), r,
	                    ImGui::GetColorU32(ImGuiCol_Text));
}

// One component of a vec3 filter fifo, exposed as a series for gui_plot_lines_xy.
struct ff_axis
{
	const ff_vec3_f32 *ff;
	int axis; // 0 x, 1 y, 2 z
	// Shared by all three series, so they use the same time origin.
	int64_t now_ns;
};

// x is the sample's age in seconds, now_ns − ts; for example, a sample 25 ms old plots at x =
// 0.025.
struct u_var_curve_point
ff_axis_point(void *data, int32_t i)
{
	const struct ff_axis *a = (const struct ff_axis *)data;
	kvb_vec3 v = {0, 0, 0};
	int64_t ts = 0;
	ff_vec3_f32_get(a->ff, (uint64_t)i, &v, &ts);
	double value = a->axis == 0 ? v.x : (a->axis == 1 ? v.y : v.z);
	return u_var_curve_point{(double)(a->now_ns - ts) / 1e9, value};
}

void
draw_ff_vec3(struct u_var_info *info)
{
	ff_vec3_f32 *ff = (ff_vec3_f32 *)info->ptr;
	char label[U_VAR_NAME_STRING_SIZE + 16];
	// The toggle flips info->gui, which decides whether the plot below is drawn.
	snprintf(label, sizeof(label), "%s.toggle", info->name);
	draw_toggle(label, &info->gui);
	ImGui::SameLine();
	kvb_vec3 newest = {0, 0, 0};
	int64_t ts = 0;
	// Index 0 is shown read-only as the newest value whether or not the plot is open.
	ff_vec3_f32_get(ff, 0, &newest, &ts);
	ImGui::InputFloat3(info->name, &newest.x, "%+f", RO);
	if (!info->gui) {
		return;
	}
	int32_t n = (int32_t)ff_vec3_f32_get_num(ff);
	int64_t now = os_monotonic_get_ns();
	// axes[k] pairs with series[k]; the series order is z, x, y.
	struct ff_axis axes[3] = {{ff, 2, now}, {ff, 0, now}, {ff, 1, now}};
	struct gui_plot_series series[3] = {
	    {"z", n, ff_axis_point, &axes[0]},
	    {"x", n, ff_axis_point, &axes[1]},
	    {"y", n, ff_axis_point, &axes[2]},
	};
	gui_plot_lines_xy(info->name, "time", "value", series, 3, ImVec2(-1.0f, 256.0f));
}

void
draw_curves(const char *name, const struct u_var_curve *curves, int32_t count, const char *xlabel,
            const char *ylabel)
{
	// Only curves with a getter are copied, capped at U_VAR_CURVES_MAX, so used can be smaller
	// than count or even 0.
	struct gui_plot_series series[U_VAR_CURVES_MAX];
	int32_t used = 0;
	for (int32_t i = 0; i < count && i < U_VAR_CURVES_MAX; i++) {
		if (curves[i].getter == nullptr) {
			continue;
		}
		series[used++] = {curves[i].label, curves[i].count, curves[i].getter, curves[i].data};
	}
	gui_plot_lines_xy(name, xlabel, ylabel, series, used, ImVec2(-1.0f, 256.0f));
}

void
draw_ro_ns(const char *name, int64_t *ns)
{
	// For example, 1500000 ns is shown as +1.500 ms next to the raw value.
	double ms = (double)*ns / 1e6;
	char label[U_VAR_NAME_STRING_SIZE + 8];
	// The "##" prefix hides this field's label in ImGui, so only the ns field shows the name,
	// while the id still stays unique.
	snprintf(label, sizeof(label), "##%s.ms", name);
	ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x * 0.3f);
	ImGui::InputDouble(label, &ms, 0.0, 0.0, "%+.3f ms", RO);
	ImGui::SameLine();
	ImGui::InputScalar(name, ImGuiDataType_U64, ns, nullptr, nullptr, "%llu ns", RO);
	ImGui::PopItemWidth();
}

void
draw_element(struct draw_state *st, struct u_var_info *info)
{
	const char *name = info->name;
	void *ptr = info->ptr;
	struct gui_visibility *vis = &st->vis;

	// Header kinds are handled before the visibility check, because they must be processed even
	// under a closed header to keep the nesting in step.
	switch (info->kind) {
	case U_VAR_KIND_GUI_HEADER: {
		bool open = ImGui::CollapsingHeader(name);
		gui_visibility_set(vis, open);
		return;
	}
	case U_VAR_KIND_GUI_HEADER_BEGIN: {
		// The header is drawn and recorded only when gui_visibility_push returns true; an open
		// header indents its contents by 8 px.
		if (gui_visibility_push(vis)) {
			bool open = ImGui::CollapsingHeader(name);
			gui_visibility_set(vis, open);
			if (open) {
				ImGui::Indent(8.0f);
			}
		}
		return;
	}
	case U_VAR_KIND_GUI_HEADER_END: {
		if (gui_visibility_pop(vis)) {
			ImGui::Dummy(ImVec2(0.0f, 8.0f));
			ImGui::Unindent(8.0f);
		}
		return;
	}
	default: break;
	}
	// Every other kind under a closed header is skipped.
	if (!gui_visibility_current(vis)) {
		return;
	}

	// Pushing both the pointer and the name keeps ids distinct when two variables in one window
	// share a name.
	ImGui::PushID(ptr);
	ImGui::PushID(name);
	switch (info->kind) {
	case U_VAR_KIND_BOOL: ImGui::Checkbox(name, (bool *)ptr); break;
	case U_VAR_KIND_RGB_U8: {
		struct u_var_rgb_u8 *c = (struct u_var_rgb_u8 *)ptr;
		// Converted to floats for the editor and back by truncation, so 0.5 becomes 127; the bytes
		// are written back every frame.
		float f[3] = {c->r / 255.0f, c->g / 255.0f, c->b / 255.0f};
		draw_rgb(name, f);
		c->r = (uint8_t)(f[0] * 255.0f);
		c->g = (uint8_t)(f[1] * 255.0f);
		c->b = (uint8_t)(f[2] * 255.0f);
		break;
	}
	case U_VAR_KIND_RGB_F32: draw_rgb(name, &((struct u_var_rgb_f32 *)ptr)->r); break;
	case U_VAR_KIND_U8: ImGui::DragScalar(name, ImGuiDataType_U8, ptr, 0.2f); break;
	case U_VAR_KIND_U16: ImGui::DragScalar(name, ImGuiDataType_U16, ptr, 0.2f); break;
	case U_VAR_KIND_U64: ImGui::DragScalar(name, ImGuiDataType_U64, ptr, 0.2f); break;
	case U_VAR_KIND_I32: ImGui::InputInt(name, (int *)ptr, 1, 10); break;
	case U_VAR_KIND_I64: ImGui::InputScalar(name, ImGuiDataType_S64, ptr); break;
	case U_VAR_KIND_F32: ImGui::InputFloat(name, (float *)ptr, 1.0f, 10.0f, "%+f"); break;
	case U_VAR_KIND_DRAGGABLE_F32: {
		struct u_var_draggable_f32 *d = (struct u_var_draggable_f32 *)ptr;
		ImGui::DragFloat(name, &d->val, d->step, d->min, d->max, "%+f");
		break;
	}
	case U_VAR_KIND_F64: ImGui::InputDouble(name, (double *)ptr, 0.1, 1.0, "%+f"); break;
	case U_VAR_KIND_F32_ARR:
		gui_plot_ring(name, (const struct u_var_f32_arr *)ptr, ImVec2(ImGui::GetContentRegionAvail().x, 200.0f));
		break;
	case U_VAR_KIND_F32_TIMING:
		gui_plot_timing(name, (const struct u_var_timing *)ptr, ImVec2(ImGui::GetContentRegionAvail().x, 200.0f));
		break;
	case U_VAR_KIND_VEC3_I32: ImGui::InputInt3(name, (int *)ptr); break;
	case U_VAR_KIND_VEC3_F32: ImGui::InputFloat3(name, (float *)ptr, "%+f"); break;
	case U_VAR_KIND_POSE: draw_pose(name, (kvb_pose *)ptr); break;
	case U_VAR_KIND_SINK_DEBUG:
		// DefaultOpen means the sink is claimed the first frame it is shown; while the header is
		// closed, render_sink_window is not called, so an unclaimed sink stays unclaimed.
		if (ImGui::CollapsingHeader(name, ImGuiTreeNodeFlags_DefaultOpen)) {
			render_sink_window(st->ds, (struct u_sink_debug *)ptr);
		}
		break;
	case U_VAR_KIND_NATIVE_IMAGES_DEBUG:
		if (ImGui::CollapsingHeader(name, ImGuiTreeNodeFlags_DefaultOpen)) {
			render_native_images(st->ds, (struct u_native_images_debug *)ptr, false);
		}
		break;
	// The int holds the index into this list, 0 for Trace through 4 for Error.
	case U_VAR_KIND_LOG_LEVEL: ImGui::Combo(name, (int *)ptr, "Trace\0Debug\0Info\0Warn\0Error\0\0"); break;
	case U_VAR_KIND_RO_TEXT: ImGui::Text("%s: '%s'", name, (const char *)ptr); break;
	case U_VAR_KIND_RO_FTEXT:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
		// The owner's format, given the variable's name.
		ImGui::Text((const char *)ptr, name);
#pragma GCC diagnostic pop
		break;
	case U_VAR_KIND_RO_I16: ImGui::InputScalar(name, ImGuiDataType_S16, ptr, nullptr, nullptr, nullptr, RO); break;
	case U_VAR_KIND_RO_I32: ImGui::InputScalar(name, ImGuiDataType_S32, ptr, nullptr, nullptr, nullptr, RO); break;
	case U_VAR_KIND_RO_U16: ImGui::InputScalar(name, ImGuiDataType_U16, ptr, nullptr, nullptr, nullptr, RO); break;
	case U_VAR_KIND_RO_U32: ImGui::InputScalar(name, ImGuiDataType_U32, ptr, nullptr, nullptr, nullptr, RO); break;
	case U_VAR_KIND_RO_F32: ImGui::InputScalar(name, ImGuiDataType_Float, ptr, nullptr, nullptr, "%+f", RO); break;
	case U_VAR_KIND_RO_F64: ImGui::InputScalar(name, ImGuiDataType_Double, ptr, nullptr, nullptr, "%+f", RO); break;
	case U_VAR_KIND_RO_I64:
	case U_VAR_KIND_RO_U64: ImGui::InputScalar(name, ImGuiDataType_S64, ptr, nullptr, nullptr, nullptr, RO); break;
	case U_VAR_KIND_RO_I64_NS: draw_ro_ns(name, (int64_t *)ptr); break;
	case U_VAR_KIND_RO_VEC3_I32: ImGui::InputInt3(name, (int *)ptr, RO); break;
	case U_VAR_KIND_RO_VEC3_F32: ImGui::InputFloat3(name, (float *)ptr, "%+f", RO); break;
	case U_VAR_KIND_RO_QUAT_F32: ImGui::InputFloat4(name, (float *)ptr, "%+f", RO); break;
	case U_VAR_KIND_RO_FF_VEC3_F32: draw_ff_vec3(info); break;
	// An empty label falls back to the name; the callback runs only when the button is enabled and
	// cb is set.
	case U_VAR_KIND_BUTTON: {
		struct u_var_button *b = (struct u_var_button *)ptr;
		const char *label = b->label[0] != '\0' ? b->label : name;
		ImGui::BeginDisabled(b->disabled);
		if (ImGui::Button(label, ImVec2(b->width, b->height)) && !b->disabled && b->cb != nullptr) {
			b->cb(b->ptr);
		}
		ImGui::EndDisabled();
		break;
	}
	case U_VAR_KIND_COMBO: {
		struct u_var_combo *c = (struct u_var_combo *)ptr;
		// Without a value or options pointer, nothing is drawn.
		if (c->value != nullptr && c->options != nullptr) {
			ImGui::Combo(name, c->value, c->options, c->count);
		}
		break;
	}
	case U_VAR_KIND_HISTOGRAM_F32: {
		struct u_var_histogram_f32 *h = (struct u_var_histogram_f32 *)ptr;
		gui_plot_histogram(name, h->values, h->count, ImVec2(h->width, h->height));
		break;
	}
	case U_VAR_KIND_DRAGGABLE_U16: {
		struct u_var_draggable_u16 *d = (struct u_var_draggable_u16 *)ptr;
		ImGui::DragScalar(name, ImGuiDataType_U16, d->val, (float)d->step, &d->min, &d->max);
		break;
	}
	case U_VAR_KIND_CURVE: {
		struct u_var_curve *c = (struct u_var_curve *)ptr;
		draw_curves(name, c, 1, c->xlabel, c->ylabel);
		break;
	}
	case U_VAR_KIND_CURVES: {
		struct u_var_curves *c = (struct u_var_curves *)ptr;
		draw_curves(name, c->curves, c->count, c->xlabel, c->ylabel);
		break;
	}
	// Drawn as text with the kind's number.
	case U_VAR_KIND_RO_FF_F64:
	default: ImGui::LabelText(name, "Unknown tag '%i'", (int)info->kind); break;
	}
	// Matches the two PushID calls.
	ImGui::PopID();
	ImGui::PopID();
}


/*
 *
 * Advanced view: every root.
 *
 */

void
on_root_enter(struct u_var_root_info *info, void *priv)
{
	struct draw_state *st = (struct draw_state *)priv;
	// Reset per root, so an unbalanced header in one root cannot hide elements of the next.
	gui_visibility_reset(&st->vis);
	// First use: the root windows side by side, four to a row, rather than
	// all on one spot; afterwards wherever the developer (or imgui.ini) put
	// them.
	uint32_t i = st->root_index++;
	// For example, i = 5 gives column 1, row 1 at (480, 530); i = 8 wraps back to (10, 10), the
	// same spot as i = 0.
	ImGui::SetNextWindowPos(ImVec2(10.0f + (float)(i % 4) * 470.0f, 10.0f + (float)((i / 4) % 2) * 520.0f),
	                        ImGuiCond_FirstUseEver);
	ImGui::SetNextWindowSize(ImVec2(460.0f, 500.0f), ImGuiCond_FirstUseEver);
	ImGui::Begin(info->name);
}

void
on_root_exit(struct u_var_root_info *info, void *priv)
{
	// ImGui needs End after every Begin, even when the window is collapsed; the elements are still
	// visited in that case.
	ImGui::End();
}

void
on_elem(struct u_var_info *info, void *priv)
{
	draw_element((struct draw_state *)priv, info);
}


/*
 *
 * Curated view.
 *
 */

struct curated
{
	// Tells curated_elem which known kind of root the visit is inside.
	struct gui_curated_classifier classifier;
	struct u_var_info clear_colour;
	struct u_var_info running;
	// Indexed by classifier.app_count at the time the element is seen; app_found marks which
	// entries were filled.
	struct u_var_info app_time[GUI_CURATED_MAX_APPS];
	bool app_found[GUI_CURATED_MAX_APPS];
	// One more than the highest app index reported by gui_curated_leave, so the Timing tab lists
	// every app up to it.
	uint32_t app_count;
	struct u_var_info disable_fast_path;
	struct u_var_info view0;
	struct u_var_info present_offset;
	bool has_clear_colour, has_running, has_disable_fast_path, has_view0, has_present_offset;
};

void
curated_enter(struct u_var_root_info *info, void *priv)
{
	struct curated *c = (struct curated *)priv;
	gui_curated_enter(&c->classifier, info->raw_name);
}

void
curated_exit(struct u_var_root_info *info, void *priv)
{
	struct curated *c = (struct curated *)priv;
	int32_t app = gui_curated_leave(&c->classifier);
	// A negative result means the root just left was not an app root; 2, for example, makes
	// app_count 3.
	if (app >= 0) {
		c->app_count = (uint32_t)app + 1;
	}
}

void
curated_elem(struct u_var_info *info, void *priv)
{
	struct curated *c = (struct curated *)priv;
	const char *n = info->name;
	switch (c->classifier.current) {
	case GUI_CURATED_GUI_CONTROL:
		if (strcmp(n, "Clear Colour") == 0) {
			c->clear_colour = *info;
			c->has_clear_colour = true;
		}
		break;
	case GUI_CURATED_IPC_SERVER:
		if (strcmp(n, "running") == 0) {
			c->running = *info;
			c->has_running = true;
		}
		break;
	case GUI_CURATED_APP_TIMING:
		// The bound keeps the index inside app_time and app_found.
		if (strcmp(n, "Minimum app time(ms)") == 0 && c->classifier.app_count < GUI_CURATED_MAX_APPS) {
			c->app_time[c->classifier.app_count] = *info;
			c->app_found[c->classifier.app_count] = true;
		}
		break;
	case GUI_CURATED_COMPOSITOR:
		if (strcmp(n, "Debug: Disable fast path") == 0) {
			c->disable_fast_path = *info;
			c->has_disable_fast_path = true;
		} else if (strcmp(n, "View[0]") == 0) {
			c->view0 = *info;
			c->has_view0 = true;
		}
		break;
	case GUI_CURATED_COMPOSITOR_TIMING:
		if (strcmp(n, "Present to display offset(ms)") == 0) {
			c->present_offset = *info;
			c->has_present_offset = true;
		}
		break;
	default: break;
	}
}

void
render_curated(struct draw_state *st)
{
	// Rebuilt from scratch by a full visit every frame, so nothing found on an earlier frame
	// carries over.
	struct curated c;
	std::memset(&c, 0, sizeof(c));
	gui_curated_begin(&c.classifier);
	u_var_visit(curated_enter, curated_exit, curated_elem, &c);

	// Forced every frame while the curated view is shown; each write goes through ptr only after
	// the kind check confirms its type.
	if (c.has_disable_fast_path && c.disable_fast_path.kind == U_VAR_KIND_BOOL) {
		*(bool *)c.disable_fast_path.ptr = true;
	}
	if (c.has_clear_colour && c.clear_colour.kind == U_VAR_KIND_RGB_F32) {
		struct u_var_rgb_f32 *cc = (struct u_var_rgb_f32 *)c.clear_colour.ptr;
		cc->r = cc->g = cc->b = 0.0f;
	}

	gui_visibility_reset(&st->vis);
	ImGui::Begin("Pellux");
	// Puts the 48 px Exit button near the right edge of the content region on the title row.
	float right = ImGui::GetWindowContentRegionMax().x;
	ImGui::SameLine(right - 56.0f + ImGui::GetStyle().WindowPadding.x);
	// Clears running only when it was found and is a bool.
	if (ImGui::Button("Exit", ImVec2(48.0f, 24.0f)) && c.has_running && c.running.kind == U_VAR_KIND_BOOL) {
		*(bool *)c.running.ptr = false;
	}
	if (ImGui::BeginTabBar("Tabs")) {
		if (ImGui::BeginTabItem("Main")) {
			if (c.has_running) {
				draw_element(st, &c.running);
			}
			// Switching views here takes effect on the next frame.
			ImGui::Checkbox("Show advanced UI", &g_advanced_ui);
			ImGui::EndTabItem();
		}
		if (ImGui::BeginTabItem("Timing")) {
			for (uint32_t i = 0; i < c.app_count; i++) {
				ImGui::Text("App %u", i + 1);
				if (c.app_found[i]) {
					draw_element(st, &c.app_time[i]);
				}
			}
			if (c.has_present_offset) {
				ImGui::Text("Compositor");
				draw_element(st, &c.present_offset);
			}
			ImGui::EndTabItem();
		}
		ImGui::EndTabBar();
	}
	// View[0] is drawn behind every window, fitted to the display.
	if (c.has_view0 && c.view0.kind == U_VAR_KIND_NATIVE_IMAGES_DEBUG) {
		render_native_images(st->ds, (struct u_native_images_debug *)c.view0.ptr, true);
	}
	ImGui::End();
}


/*
 *
 * The program.
 *
 */

void
scene_render(struct gui_program *p, struct u_debug_gui *gui)
{
	struct debug_scene *ds = (struct debug_scene *)p;
	// Only the first frame reads the option; after that, the checkbox owns the value.
	if (!g_advanced_ui_set) {
		g_advanced_ui = !debug_get_bool_option_curated_gui();
		g_advanced_ui_set = true;
	}
	struct draw_state st;
	std::memset(&st, 0, sizeof(st));
	st.ds = ds;
	st.gui = gui;
	if (g_advanced_ui) {
		u_var_visit(on_root_enter, on_root_exit, on_elem, &st);
		// Places the checkbox window 70 px above the display's bottom on first use.
		ImGui::SetNextWindowPos(ImVec2(10.0f, ImGui::GetIO().DisplaySize.y - 70.0f), ImGuiCond_FirstUseEver);
		ImGui::Begin("Advanced UI", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
		ImGui::Checkbox("Show advanced UI", &g_advanced_ui);
		ImGui::End();
	} else {
		render_curated(&st);
	}
}

struct detach_state
{
	struct debug_scene *ds;
};

void
detach_elem(struct u_var_info *info, void *priv)
{
	// Only sink variables can point at one of this scene's chains.
	if (info->kind != U_VAR_KIND_SINK_DEBUG) {
		return;
	}
	struct debug_scene *ds = ((struct detach_state *)priv)->ds;
	struct u_sink_debug *usd = (struct u_sink_debug *)info->ptr;
	for (uint32_t i = 0; i < ds->sink_count; i++) {
		if (ds->sinks[i].usd == usd) {
			// Only our own: another GUI's window stays attached.
			os_mutex_lock(&usd->mutex);
			// The pointer is cleared only if it still points at this slot's chain; a sink pointing
			// elsewhere is left as it is.
			if (usd->sink == &ds->sinks[i].rw.sink) {
				usd->sink = nullptr;
			}
			os_mutex_unlock(&usd->mutex);
		}
	}
}

void
scene_destroy(struct gui_program *p, struct u_debug_gui *gui)
{
	struct debug_scene *ds = (struct debug_scene *)p;
	struct detach_state st = {ds};
	// Detaching first makes sure no producer pushes into a chain while it is being closed.
	u_var_visit(nullptr, nullptr, detach_elem, &st);
	// No producer reaches the chains now: stop their threads and free them.
	for (uint32_t i = 0; i < ds->sink_count; i++) {
		gui_window_record_close(&ds->sinks[i].rw);
	}
	for (uint32_t i = 0; i < GUI_NATIVE_IMAGE_SLOTS; i++) {
		gui_widget_native_images_release(&ds->natives[i]);
	}
	// Destroyed only when set; calloc leaves it null.
	if (ds->xfctx != nullptr) {
		kvb_frame_context_destroy_nodes(ds->xfctx);
	}
	free(ds);
}

} // namespace

extern "C" void
gui_scene_debug(struct u_debug_gui *gui)
{
	// calloc zeroes everything: sink_count is 0, every native slot is free and xfctx is null.
	struct debug_scene *ds = (struct debug_scene *)calloc(1, sizeof(*ds));
	if (ds == nullptr) {
		U_LOG_E("No memory for the variable view");
		return;
	}
	ds->base.render = scene_render;
	ds->base.destroy = scene_destroy;
	// scene_destroy frees ds, so ds must not be freed anywhere else after this call.
	gui_program_add(gui, &ds->base);
}
