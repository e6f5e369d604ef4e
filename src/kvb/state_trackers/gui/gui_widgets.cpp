// The sink window and the native-image view.
#include "gui_widgets.h"

#include "gui_logic.h"

#include "u_format.h"
#include "u_logging.h"

#include <imgui.h>

#include <cstdint>
#include <cstring>


/*
 *
 * Shared controls.
 *
 */

static void
gui_scale_controls(float *scale, bool *rotate_180)
{
	// The slider covers 20 to 300 percent; the buttons step the value through gui_scale_step.
	ImGui::SliderFloat("Scale", scale, 20.0f, 300.0f, "%f%%");
	ImGui::SameLine();
	if (ImGui::Button("-")) {
		*scale = gui_scale_step(*scale, false);
	}
	ImGui::SameLine();
	if (ImGui::Button("+")) {
		*scale = gui_scale_step(*scale, true);
	}
	ImGui::Checkbox("Rotate 180 degrees", rotate_180);
}

static ImTextureID
gui_texture_id(uint32_t tex)
{
	// The GL texture name is passed by value as the ImTextureID.
	return (ImTextureID)(intptr_t)tex;
}


/*
 *
 * Sink window.
 *
 */

static void
gui_window_frame(kvb_frame_sink *xfs, kvb_frame *xf)
{
	// The cast works because sink is the first member of gui_window_record.
	struct gui_window_record *rw = (struct gui_window_record *)xfs;
	bool changed = xf->width != rw->last_width || xf->height != rw->last_height || xf->format != rw->last_format;
	// A change is logged except on the first frame, when all last_* values are still 0; frames are
	// passed on either way.
	if (changed && !(rw->last_width == 0 && rw->last_height == 0)) {
		const char *old_name = u_format_str(rw->last_format);
		const char *new_name = u_format_str(xf->format);
		U_LOG_E("Changing properties! Old: %ux%u:%s(%u), new %ux%u:%s(%u)", rw->last_width, rw->last_height,
		        old_name != NULL ? old_name : "?", rw->last_format, xf->width, xf->height,
		        new_name != NULL ? new_name : "?", xf->format);
	}
	rw->last_width = xf->width;
	rw->last_height = xf->height;
	rw->last_format = xf->format;
	// next is null after gui_window_record_close, or when init was given null.
	if (rw->next != NULL) {
		kvb_sink_push_frame(rw->next, xf);
	}
}

extern "C" void
gui_window_record_init(struct gui_window_record *rw, kvb_frame_sink *next)
{
	rw->sink.push_frame = gui_window_frame;
	rw->last_width = 0;
	rw->last_height = 0;
	rw->last_format = 0;
	rw->scale = 50.0f;
	rw->rotate_180 = false;
	rw->next = next;
}

extern "C" bool
gui_window_record_init_chain(struct gui_window_record *rw)
{
	// Zeroed first, so closing a partly built chain sees null pointers and an empty context.
	std::memset(rw, 0, sizeof(*rw));
	gui_ogl_sink_create("View", &rw->xfctx, &rw->ogl);
	if (rw->ogl == nullptr) {
		return false;
	}
	kvb_frame_sink *converter = nullptr;
	// The chain is built back to front: the converter feeds the GL sink, the queue feeds the
	// converter, and gui_window_record_init makes the queue the record's next.
	u_sink_converter_create(&rw->xfctx, &rw->ogl->base, &converter);
	kvb_frame_sink *queue = nullptr;
	if (converter == nullptr || !u_sink_queue_create(&rw->xfctx, converter, &queue)) {
		U_LOG_E("Could not build the chain of a sink window");
		// Destroys whatever nodes were already added to xfctx.
		gui_window_record_close(rw);
		return false;
	}
	gui_window_record_init(rw, queue);
	return true;
}

extern "C" void
gui_window_record_render(struct gui_window_record *rw)
{
	struct gui_ogl_sink *s = rw->ogl;
	// Uploads any pending frame before its size and texture are read.
	gui_ogl_sink_update(s);
	gui_scale_controls(&rw->scale, &rw->rotate_180);
	ImGui::Text("Sequence %u", (unsigned)s->last_sequence);
	struct gui_uv uv = gui_image_uv(rw->rotate_180, false);
	ImVec2 size(gui_scaled_extent(s->width, rw->scale), gui_scaled_extent(s->height, rw->scale));
	ImGui::Image(gui_texture_id(s->tex), size, ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1));
}

extern "C" void
gui_window_record_close(struct gui_window_record *rw)
{
	// Destroys every node in the context, which stops the queue's thread; the pointers are cleared
	// because they pointed into those nodes.
	kvb_frame_context_destroy_nodes(&rw->xfctx);
	rw->next = nullptr;
	rw->ogl = nullptr;
}


/*
 *
 * Native-image view.
 *
 */

extern "C" struct gui_widget_native_images *
gui_widget_native_images_slot(struct gui_widget_native_images *slots, uint32_t count,
                              struct u_native_images_debug *unid)
{
	// The existing slot is searched first, so one unid never gets two slots, even when a free slot
	// comes before it.
	for (uint32_t i = 0; i < count; i++) {
		if (slots[i].unid == unid) {
			return &slots[i];
		}
	}
	for (uint32_t i = 0; i < count; i++) {
		if (slots[i].unid == nullptr) {
			// A fresh slot starts at generation 0; while unid's generation is also 0, nothing is
			// imported and index stays −1.
			std::memset(&slots[i], 0, sizeof(slots[i]));
			slots[i].scale = 50.0f;
			slots[i].index = -1;
			slots[i].unid = unid;
			return &slots[i];
		}
	}
	return nullptr;
}

extern "C" void
gui_widget_native_images_update(struct gui_widget_native_images *w)
{
	struct u_native_images_debug *unid = w->unid;
	// Everything read from unid is read under its mutex.
	os_mutex_lock(&unid->mutex);
	if (unid->generation != w->generation) {
		U_LOG_D("Updating imported textures (%llu !=  %llu)", (unsigned long long)w->generation,
		        (unsigned long long)unid->generation);
		// The old imports are released before the new set is imported.
		gui_native_release(&w->imp);
		w->cpu_copy = false;
		if (unid->native_images != nullptr && unid->native_image_count > 0 && unid->info != nullptr) {
			if (!gui_native_import(unid->native_images, unid->native_image_count, unid->info, &w->imp,
			                       &w->cpu_copy)) {
				U_LOG_W("Native images of generation %llu could not be shown",
				        (unsigned long long)unid->generation);
			}
		}
		// Recorded even when the import fails, so a failed generation is not retried every frame.
		w->generation = unid->generation;
	}
	// active_index is checked against the count actually imported before it is used to index
	// textures.
	if (unid->generation != 0 && w->imp.count > 0 && unid->active_index < w->imp.count) {
		w->index = (int32_t)unid->active_index;
		w->flip_y = unid->flip_y;
		if (w->cpu_copy) {
			gui_native_refresh_cpu(unid->native_images, unid->native_image_count, unid->info, &w->imp,
			                       (uint32_t)w->index);
		}
	} else {
		w->index = -1;
		w->flip_y = false;
	}
	os_mutex_unlock(&unid->mutex);
}

extern "C" void
gui_widget_native_images_render(struct gui_widget_native_images *w)
{
	// Nothing is drawn, not even the controls, while no image is chosen.
	if (w->index < 0) {
		return;
	}
	gui_scale_controls(&w->scale, &w->rotate_180);
	struct gui_uv uv = gui_image_uv(w->rotate_180, w->flip_y);
	ImVec2 size(gui_scaled_extent(w->imp.width, w->scale), gui_scaled_extent(w->imp.height, w->scale));
	ImGui::Image(gui_texture_id(w->imp.textures[w->index]), size, ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1));
}

extern "C" void
gui_widget_native_images_render_background(struct gui_widget_native_images *w)
{
	if (w->index < 0) {
		return;
	}
	ImVec2 display = ImGui::GetIO().DisplaySize;
	struct gui_rect r = gui_fit_centered(display.x, display.y, (float)w->imp.width, (float)w->imp.height);
	struct gui_uv uv = gui_image_uv(false, w->flip_y);
	ImGui::GetBackgroundDrawList()->AddImage(gui_texture_id(w->imp.textures[w->index]), ImVec2(r.x, r.y),
	                                         ImVec2(r.x + r.w, r.y + r.h), ImVec2(uv.u0, uv.v0),
	                                         ImVec2(uv.u1, uv.v1), IM_COL32_WHITE);
}

extern "C" void
gui_widget_native_images_release(struct gui_widget_native_images *w)
{
	gui_native_release(&w->imp);
	// A null unid makes the slot free again for gui_widget_native_images_slot.
	w->unid = nullptr;
	w->index = -1;
}
