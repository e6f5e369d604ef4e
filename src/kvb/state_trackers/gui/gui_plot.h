// Plots of the debug GUI, one function per kind of plot, drawn with Dear
// ImGui alone (ImPlot is not available to this build); each can be replaced
// by its ImPlot counterpart without touching the callers.
#pragma once

#include "u_var.h"

#include <imgui.h>

#include <stdint.h>

// A ring of samples as a line, oldest first from the ring's index,
// automatic scale.
void
gui_plot_ring(const char *label, const struct u_var_f32_arr *arr, ImVec2 size);

// Bars of the values, automatic scale.
void
gui_plot_histogram(const char *label, const float *values, int32_t count, ImVec2 size);

// The timing plot of a u_var_timing: grid lines, the reference line, the
// samples clamped to the range, the two samples under the cursor, and the
// summary line below.
void
gui_plot_timing(const char *label, const struct u_var_timing *t, ImVec2 size);

// One line of an x-y plot.
struct gui_plot_series
{
	const char *label;
	int32_t count;
	struct u_var_curve_point (*get)(void *data, int32_t i);
	void *data;
};

// Lines in x-y space with axis labels and a legend; the axes fit the data.
void
gui_plot_lines_xy(const char *id, const char *xlabel, const char *ylabel, const struct gui_plot_series *series,
                  int32_t series_count, ImVec2 size);

// One plot of each kind with made-up data, in a window of its own: the GUI
// shows it where ImPlot's demo window would be.
void
gui_plot_demo_window(bool *open);
