// Plots drawn with Dear ImGui's widgets and draw lists.
#include "gui_plot.h"

#include "gui_logic.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

// Draws a ring buffer with ImGui::PlotLines, starting at the ring's index; an index pointer that
// is null or out of [0, length) gives 0, and an empty or null array draws nothing.
void
gui_plot_ring(const char *label, const struct u_var_f32_arr *arr, ImVec2 size)
{
	int32_t index = arr->index_ptr != nullptr ? *arr->index_ptr : 0;
	if (arr->length <= 0 || arr->data == nullptr) {
		return;
	}
	if (index < 0 || index >= arr->length) {
		index = 0;
	}
	// FLT_MAX for both scale bounds lets PlotLines take the range from the data's minimum and
	// maximum.
	ImGui::PlotLines(label, arr->data, arr->length, index, nullptr, FLT_MAX, FLT_MAX, size);
}

void
gui_plot_histogram(const char *label, const float *values, int32_t count, ImVec2 size)
{
	if (values == nullptr || count <= 0) {
		return;
	}
	// Offset 0: the values are drawn in storage order.
	ImGui::PlotHistogram(label, values, count, 0, nullptr, FLT_MAX, FLT_MAX, size);
}

// Draws a timing ring by hand: range from gui_timing_range, five labelled grid lines, a reference
// line, the samples in ring order with the hovered segment highlighted and a tooltip, then a label
// with the sample at the index and the extremes.
void
gui_plot_timing(const char *label, const struct u_var_timing *t, ImVec2 size)
{
	const struct u_var_f32_arr *arr = &t->values;
	int32_t count = arr->length;
	if (arr->data == nullptr || count <= 0) {
		return;
	}
	int32_t index = arr->index_ptr != nullptr ? *arr->index_ptr : 0;
	if (index < 0 || index >= count) {
		index = 0;
	}
	const char *unit = t->unit != nullptr ? t->unit : "";
	struct gui_timing_range r = gui_timing_range(arr->data, count, t->reference_timing, t->range,
	                                             t->center_reference_timing, t->dynamic_rescale);

	ImGui::PushID(label);
	ImVec2 pos = ImGui::GetCursorScreenPos();
	// A width of zero or less takes the whole available width; the demo passes -1.
	if (size.x <= 0.0f) {
		size.x = ImGui::GetContentRegionAvail().x;
	}
	// The invisible button reserves the area and supplies the hover test that drives the
	// highlight.
	ImGui::InvisibleButton("##timing", size);
	bool hovered = ImGui::IsItemHovered();
	ImDrawList *dl = ImGui::GetWindowDrawList();
	ImVec2 end(pos.x + size.x, pos.y + size.y);
	dl->AddRectFilled(pos, end, ImGui::GetColorU32(ImGuiCol_FrameBg));

	float span = r.top - r.bottom;
	// Clamps into [bottom, top] and maps linearly from the bottom edge up; e.g. range [10, 20] and
	// height 100 put 15 at end.y - 50. A span of zero or NaN puts every value on the bottom edge.
	auto y_of = [&](float v) {
		if (!(span > 0.0f)) {
			return end.y;
		}
		float c = v < r.bottom ? r.bottom : (v > r.top ? r.top : v);
		return end.y - (c - r.bottom) / span * size.y;
	};

	char text[64];
	ImU32 grid = ImGui::GetColorU32(ImGuiCol_TextDisabled);
	for (int i = 0; i < 5; i++) {
		// Grid values are bottom + i * span / 5 for i = 0..4, so the top is not labelled; e.g. [0,
		// 20] gives 0, 4, 8, 12 and 16.
		float v = r.bottom + (float)i * span / 5.0f;
		float y = y_of(v);
		dl->AddLine(ImVec2(pos.x, y), ImVec2(end.x, y), grid);
		snprintf(text, sizeof(text), "%.2f %s", v, unit);
		dl->AddText(ImVec2(pos.x + 2.0f, y - ImGui::GetTextLineHeight()), grid, text);
	}
	// The reference is clamped like a sample, so it sits on an edge when it lies outside the
	// range.
	float ref_y = y_of(t->reference_timing);
	dl->AddLine(ImVec2(pos.x, ref_y), ImVec2(end.x, ref_y), ImGui::GetColorU32(ImGuiCol_PlotHistogram));
	snprintf(text, sizeof(text), "%.2f %s", t->reference_timing, unit);
	dl->AddText(ImVec2(end.x - ImGui::CalcTextSize(text).x - 2.0f, ref_y - ImGui::GetTextLineHeight()),
	            ImGui::GetColorU32(ImGuiCol_PlotHistogram), text);

	int32_t hovered_segment = -1;
	if (hovered) {
		// The mouse x is taken relative to the plot's left edge, as gui_timing_segment_at expects.
		hovered_segment = gui_timing_segment_at(ImGui::GetIO().MousePos.x - pos.x, size.x, count);
	}
	ImU32 line = ImGui::GetColorU32(ImGuiCol_PlotLines);
	ImU32 line_hovered = ImGui::GetColorU32(ImGuiCol_PlotLinesHovered);
	// count samples make count - 1 segments; a segment with a NaN at either end is skipped and
	// leaves a gap.
	for (int32_t i = 0; i + 1 < count; i++) {
		// Ring order: position i reads storage slot (index + i) % count; e.g. count 64 and index
		// 60 make position 5 read slot 1.
		float a = arr->data[(index + i) % count];
		float b = arr->data[(index + i + 1) % count];
		if (std::isnan(a) || std::isnan(b)) {
			continue;
		}
		// The same x formula as gui_timing_segment_at, so hovered_segment names the segment drawn
		// here.
		float x0 = pos.x + (float)i * size.x / (float)(count - 1);
		float x1 = pos.x + (float)(i + 1) * size.x / (float)(count - 1);
		dl->AddLine(ImVec2(x0, y_of(a)), ImVec2(x1, y_of(b)), i == hovered_segment ? line_hovered : line);
	}
	if (hovered_segment >= 0) {
		// The tooltip shows storage slots, not plotted positions.
		int32_t s0 = (index + hovered_segment) % count;
		int32_t s1 = (index + hovered_segment + 1) % count;
		ImGui::SetTooltip("%d: %8.4g\n%d: %8.4g", s0, arr->data[s0], s1, arr->data[s1]);
	}
	ImGui::PopID();

	ImGui::LabelText(label, "%6.2f %s [%6.2f, %6.2f]", arr->data[index], unit, r.smallest, r.largest);
}

// Reads every point through each series' get callback twice: once for the common bounds, once to
// draw; all series share one scale.
void
gui_plot_lines_xy(const char *id, const char *xlabel, const char *ylabel, const struct gui_plot_series *series,
                  int32_t series_count, ImVec2 size)
{
	double xmin = DBL_MAX, xmax = -DBL_MAX, ymin = DBL_MAX, ymax = -DBL_MAX;
	for (int32_t s = 0; s < series_count; s++) {
		for (int32_t i = 0; i < series[s].count; i++) {
			struct u_var_curve_point p = series[s].get(series[s].data, i);
			xmin = p.x < xmin ? p.x : xmin;
			xmax = p.x > xmax ? p.x : xmax;
			ymin = p.y < ymin ? p.y : ymin;
			ymax = p.y > ymax ? p.y : ymax;
		}
	}
	// Without any points the bounds stay inverted and become the unit square.
	if (xmin > xmax) {
		xmin = 0.0, xmax = 1.0, ymin = 0.0, ymax = 1.0;
	}
	// A zero span on either axis is widened to 1, which keeps the divisions below finite; e.g. one
	// point at x = 3 gives [3, 4].
	if (xmax - xmin <= 0.0) {
		xmax = xmin + 1.0;
	}
	if (ymax - ymin <= 0.0) {
		ymax = ymin + 1.0;
	}

	ImGui::PushID(id);
	ImVec2 pos = ImGui::GetCursorScreenPos();
	if (size.x <= 0.0f) {
		size.x = ImGui::GetContentRegionAvail().x;
	}
	ImGui::Dummy(size);
	ImDrawList *dl = ImGui::GetWindowDrawList();
	ImVec2 end(pos.x + size.x, pos.y + size.y);
	dl->AddRectFilled(pos, end, ImGui::GetColorU32(ImGuiCol_FrameBg));
	ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
	float lh = ImGui::GetTextLineHeight();
	// The plot area is inset 4 pixels and one text line at top and bottom, leaving room for the
	// labels and the legend.
	ImVec2 plot0(pos.x + 4.0f, pos.y + lh + 4.0f);
	ImVec2 plot1(end.x - 4.0f, end.y - lh - 4.0f);
	if (xlabel != nullptr) {
		dl->AddText(ImVec2((plot0.x + plot1.x - ImGui::CalcTextSize(xlabel).x) * 0.5f, plot1.y + 2.0f), text,
		            xlabel);
	}
	if (ylabel != nullptr) {
		dl->AddText(ImVec2(pos.x + 4.0f, pos.y + 2.0f), text, ylabel);
	}

	static const ImU32 colours[] = {IM_COL32(80, 160, 255, 255), IM_COL32(255, 110, 80, 255),
	                                IM_COL32(110, 220, 100, 255), IM_COL32(240, 200, 60, 255),
	                                IM_COL32(200, 120, 240, 255), IM_COL32(90, 220, 220, 255)};
	float legend_x = plot1.x;
	for (int32_t s = 0; s < series_count; s++) {
		// Colours repeat after six series.
		ImU32 c = colours[s % (int32_t)(sizeof(colours) / sizeof(colours[0]))];
		ImVec2 prev;
		for (int32_t i = 0; i < series[s].count; i++) {
			struct u_var_curve_point p = series[s].get(series[s].data, i);
			ImVec2 q((float)(plot0.x + (p.x - xmin) / (xmax - xmin) * (plot1.x - plot0.x)),
			         (float)(plot1.y - (p.y - ymin) / (ymax - ymin) * (plot1.y - plot0.y)));
			// The first point only sets prev; lines start from the second point.
			if (i > 0) {
				dl->AddLine(prev, q, c);
			}
			prev = q;
		}
		if (series[s].label != nullptr) {
			// Legend labels go right to left from the plot's right edge in series order, each
			// moved left by its width plus 8 pixels.
			legend_x -= ImGui::CalcTextSize(series[s].label).x + 8.0f;
			dl->AddText(ImVec2(legend_x, pos.y + 2.0f), c, series[s].label);
		}
	}
	ImGui::PopID();
}

// Point i is x = i * 0.1, y = sin(x + phase), with the phase read through data.
static struct u_var_curve_point
gui_plot_demo_sine(void *data, int32_t i)
{
	double phase = *(const double *)data;
	return u_var_curve_point{i * 0.1, std::sin(i * 0.1 + phase)};
}

void
gui_plot_demo_window(bool *open)
{
	if (!ImGui::Begin("Plot Demo", open)) {
		ImGui::End();
		return;
	}
	// Static state lasts across frames: each frame the window is drawn advances the phase by 0.05
	// and writes one new sample at the ring's index.
	static float ring[64];
	static int32_t ring_index = 0;
	static double phase = 0.0;
	phase += 0.05;
	ring[ring_index] = (float)std::sin(phase * 3.0) * 4.0f + 16.0f;
	ring_index = (ring_index + 1) % 64;

	struct u_var_f32_arr arr = {ring, &ring_index, 64};
	gui_plot_ring("ring", &arr, ImVec2(-1.0f, 100.0f));
	// The histogram shows the first 16 storage slots, not in ring order.
	gui_plot_histogram("histogram", ring, 16, ImVec2(-1.0f, 100.0f));
	struct u_var_timing timing = {arr, 16.6f, true, 5.0f, true, "ms"};
	gui_plot_timing("timing", &timing, ImVec2(-1.0f, 150.0f));
	// Adding a quarter turn to the phase turns the sine into a cosine.
	double cosine_phase = phase + 1.5707963;
	// The series point at stack locals, valid only for the call below.
	struct gui_plot_series series[2] = {{"sin", 64, gui_plot_demo_sine, &phase},
	                                    {"cos", 64, gui_plot_demo_sine, &cosine_phase}};
	gui_plot_lines_xy("curves", "x", "y", series, 2, ImVec2(-1.0f, 200.0f));
	ImGui::End();
}
