// The page, drawn every frame from the state. Clicks call the button
// functions, which run the tool and refresh the state before drawing goes on.
#include "panel_page.h"

#include <imgui.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Empty fields show as "?" so a value missing from the document still leaves a visible mark.
const char *
or_q(const char *s)
{
	return s[0] != '\0' ? s : "?";
}

ImVec4
vec(const float c[4])
{
	return ImVec4(c[0], c[1], c[2], c[3]);
}

// Every piece of text goes through here: drawn in its colour, and handed to
// the observer with the place it took.
class page
{
public:
	// Holds nothing but the app pointer, so building one each frame costs nothing and carries no
	// state between frames.
	explicit page(panel_app *app) : app_(app) {}

	// IM_FMTARGS(3) counts the implicit this as argument 1, so fmt is checked as argument 3. Text
	// past 2047 bytes is cut by vsnprintf, and a nullptr colour means the style's text colour.
	void
	text(const float *colour, const char *fmt, ...) IM_FMTARGS(3)
	{
		char buf[2048];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		ImVec4 c = colour != nullptr ? vec(colour) : ImGui::GetStyleColorVec4(ImGuiCol_Text);
		ImGui::PushStyleColor(ImGuiCol_Text, c);
		ImGui::TextUnformatted(buf);
		ImGui::PopStyleColor();
		// The observer runs right after TextUnformatted, while that text is still the last item,
		// so the rectangle it gets is this line's.
		observe(buf, c);
	}

	void
	grey(const char *fmt, ...) IM_FMTARGS(2)
	{
		char buf[2048];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		// Same path as text, but always in the style's disabled-text colour.
		ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
		ImGui::PushStyleColor(ImGuiCol_Text, c);
		ImGui::TextUnformatted(buf);
		ImGui::PopStyleColor();
		observe(buf, c);
	}

	void
	section(const char *title, const char *tooltip = nullptr)
	{
		// SetItemTooltip attaches to the separator just drawn, so the tooltip shows when the
		// heading is hovered.
		ImGui::SeparatorText(title);
		if (tooltip != nullptr) {
			ImGui::SetItemTooltip("%s", tooltip);
		}
		observe(title, ImGui::GetStyleColorVec4(ImGuiCol_Text));
	}

	bool
	button(const char *label)
	{
		// The return value is true only in the frame the button was clicked; observing does not
		// change it.
		bool pressed = ImGui::Button(label);
		observe_label(label);
		return pressed;
	}

	bool
	radio(const char *label, bool active)
	{
		bool pressed = ImGui::RadioButton(label, active);
		observe_label(label);
		return pressed;
	}

private:
	void
	observe(const char *text, const ImVec4 &c)
	{
		// Without an observer, nothing beyond the drawing happens.
		if (app_->line_observer == nullptr) {
			return;
		}
		const float rgba[4] = {c.x, c.y, c.z, c.w};
		// These are the bounds of the last submitted item, in screen coordinates.
		ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
		app_->line_observer(app_->line_observer_user, text, rgba, a.x, a.y, b.x, b.y);
	}

	// The visible part of an ImGui label (before "##").
	void
	observe_label(const char *label)
	{
		const char *end = std::strstr(label, "##");
		char buf[256];
		// "Use##3" is reported as "Use"; labels of 256 bytes or more are cut to 255.
		size_t n = end != nullptr ? (size_t)(end - label) : std::strlen(label);
		n = n < sizeof(buf) - 1 ? n : sizeof(buf) - 1;
		std::memcpy(buf, label, n);
		buf[n] = '\0';
		observe(buf, ImGui::GetStyleColorVec4(ImGuiCol_Text));
	}

	panel_app *app_;
};

// Drawn only while an override is set. The reset runs after the three colours are popped, so the
// style stack is balanced before the state changes, and the rest of the frame draws the state the
// reset left.
void
draw_banner(page &p, panel_app *app)
{
	const panel_state &s = app->state;
	if (!s.dp.override_set) {
		return;
	}
	ImGui::Separator();
	p.text(panel_colour_amber,
	       "[!] DP OVERRIDE ACTIVE - '%s' is forced for every app and persists across reboots until reset.",
	       s.dp.override_id);
	ImGui::PushStyleColor(ImGuiCol_Button, vec(panel_colour_warning_button));
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(panel_colour_warning_button_active));
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec(panel_colour_warning_button_active));
	bool reset = p.button("Reset DP override now");
	ImGui::PopStyleColor(3);
	ImGui::Separator();
	ImGui::Spacing();
	if (reset) {
		panel_on_reset_dp(app);
	}
}

void
draw_runtime(page &p, panel_app *app)
{
	const panel_info &info = app->state.info;
	p.section("Runtime");
	p.text(nullptr, "Version : %s", info.description);
	p.text(nullptr, "Git tag : %s", info.version_tag);
	p.text(nullptr, "Plug-in ABI : v%d", info.plugin_abi_version);
	// Without an active-runtime entry, the section ends after the version lines.
	if (!info.active_runtime_present) {
		return;
	}
	p.text(nullptr, "Active OpenXR runtime :");
	ImGui::SameLine();
	bool ours = panel_runtime_is_ours(&app->state);
	p.text(ours ? panel_colour_green : panel_colour_red, "%s",
	       info.active_runtime_set ? info.active_runtime_value : "<unset>");
	// The button appears only while the active runtime is not ours. A click re-queries the info,
	// so the next frame hides the button if the value now contains "Halvorn".
	if (!ours && p.button("Set Halvorn as active OpenXR runtime")) {
		panel_on_activate_runtime(app);
	}
}

void
draw_display_processor(page &p, const panel_info &info)
{
	p.section("Display processor");
	// With no plug-in, only the red line is shown.
	if (!info.plugin_present) {
		p.text(panel_colour_red, "No active vendor plug-in.");
		return;
	}
	p.text(nullptr, "Plug-in : %s  (%s)", or_q(info.plugin_id), or_q(info.plugin_display_name));
	p.text(nullptr, "Vendor  : %s", or_q(info.plugin_vendor));
	p.text(nullptr, "Version : %s", or_q(info.plugin_version));
	p.text(panel_colour_green, "ABI v%d (loader-verified match)", info.plugin_abi_version);
	p.text(nullptr, "Device  : %s", or_q(info.device));
}

void
draw_display(page &p, const panel_info &info)
{
	if (!info.display_present) {
		return;
	}
	p.section("Display");
	p.text(nullptr, "Physical : %.4f m x %.4f m", info.physical_width_m, info.physical_height_m);
	p.text(nullptr, "Pixels   : %d x %d", info.pixel_width, info.pixel_height);
	p.text(nullptr, "Viewer   : (%.3f, %.3f, %.3f) m", info.viewer_x_m, info.viewer_y_m, info.viewer_z_m);
	// The tooltip attaches to the Viewer line, the last item drawn.
	ImGui::SetItemTooltip("Nominal viewer (eye) position relative to the display centre, in metres (x=right, y=up, "
	                      "z=out toward the user). Drives the Kooima projection default when the app has no head "
	                      "tracking.");
	p.text(nullptr, "Eye-tracking : %s (0x%x), default %s", info.eye_tracking_supported_label,
	       (unsigned)info.eye_tracking_supported_modes, info.eye_tracking_default_label);
}

void
draw_connected(page &p, const panel_displays &ds)
{
	p.section("Connected displays (EDID)");
	// A count of zero means no display was enumerated.
	if (ds.count == 0) {
		p.grey("(none enumerated - Windows-only)");
		return;
	}
	for (int i = 0; i < ds.count; i++) {
		const panel_display &d = ds.rows[i];
		p.text(nullptr, "[%d] %s %s  %dx%d @ %dHz  pos (%d,%d)%s", i, d.manufacturer, d.product, d.pixel_width,
		       d.pixel_height, d.refresh_hz, d.left, d.top, d.primary ? "  [primary]" : "");
	}
}

void
draw_binding(page &p, const panel_state &s)
{
	p.section("Display -> DP binding (resolved)",
	          "Which display processor the runtime bound to each monitor, from the per-monitor registry - by EDID "
	          "claim confidence, or forced by the PreferredPlugin override below. This is the DP the compositor "
	          "actually weaves with.");
	if (s.claims.count == 0) {
		// The Windows-only hint is added only when fewer than one monitor was counted.
		p.grey("(no monitor claimed by any plug-in%s)", s.claims.monitor_count < 1 ? " - Windows-only" : "");
		return;
	}
	for (int i = 0; i < s.claims.count; i++) {
		const panel_claim &c = s.claims.rows[i];
		// A forced claim is drawn in amber with a note; any other claim is drawn in green.
		bool forced = panel_claim_forced(&s, i);
		p.text(nullptr, "%s  %dx%d @ (%d,%d)", c.monitor_id, c.pixel_width, c.pixel_height, c.left, c.top);
		p.text(forced ? panel_colour_amber : panel_colour_green, "    -> %s", c.plugin_id);
		ImGui::SameLine();
		// The "serial=" label appears only when a serial exists.
		p.grey("[%s]  apis=%s%s%s%s", c.confidence, c.supported_apis, c.serial[0] != '\0' ? "  serial=" : "",
		       c.serial, forced ? "   (forced by override)" : "");
	}
}

void
draw_gpu(page &p, const panel_gpu &g)
{
	p.section("GPU topology",
	          "Does the woven frame have to cross adapters to reach the panel? On a hybrid laptop the panel is often "
	          "scanned out by the integrated GPU while the app renders on the discrete one (#918 / ADR-037).");
	// When the GPUs were not probed, the note is shown, or "Windows-only" when the note is empty.
	if (!g.probed) {
		p.grey("(not probed - %s)", g.note[0] != '\0' ? g.note : "Windows-only");
		return;
	}
	// With more than one adapter, each row is marked as scanout and/or render by comparing its
	// LUID with the resolved ones. The verdict turns amber when the split applies.
	if (g.adapter_count > 1) {
		for (int i = 0; i < g.adapter_count; i++) {
			const panel_adapter &a = g.adapters[i];
			bool scanout = g.scanout.resolved && std::strcmp(a.luid, g.scanout.luid) == 0;
			bool render = g.render.resolved && std::strcmp(a.luid, g.render.luid) == 0;
			p.text(nullptr, "[%d] %s", i, a.name);
			p.grey("    LUID=%s  %d MB dedicated%s%s", a.luid, a.dedicated_mb, scanout ? "   <- panel scanout" : "",
			       render ? "   <- render (default)" : "");
		}
		p.text(g.split_applies ? panel_colour_amber : panel_colour_green, "%s", g.verdict);
		if (g.service_ingest.resolved) {
			p.grey("service ingest: %s (%s)", g.service_ingest.name, g.service_ingest_provenance);
		}
	} else {
		// Otherwise the single-adapter line is shown, with a name row only when exactly one
		// adapter is listed.
		p.text(panel_colour_green, "Single adapter - the weave never crosses GPUs.");
		if (g.adapter_count == 1) {
			p.grey("%s  LUID=%s", g.adapters[0].name, g.adapters[0].luid);
		}
	}
	// A source of "env" marks a value taken from this panel's own environment.
	bool env = std::strcmp(g.weave_on_scanout_source, "env") == 0;
	p.grey("HVN_WEAVE_ON_SCANOUT=%s [%s]%s   ingress=%s",
	       g.weave_on_scanout[0] != '\0' ? g.weave_on_scanout : "<unset>", or_q(g.weave_on_scanout_source),
	       env ? "  <- this panel's environment only" : "", or_q(g.ingress));
	// The service split line appears only when its text is non-empty.
	if (g.service_split[0] != '\0') {
		p.grey("%s", g.service_split);
	}
	p.grey("A running app's real placement is the 'weave placement:' line in its log "
	       "(%%LOCALAPPDATA%%\\Halvorn\\Halvorn_<exe>.*.log).");
}

void
draw_target_gpu(page &p, panel_app *app)
{
	p.text(nullptr, "Target GPU");
	p.grey("    Which adapter apps render on. 'Panel's adapter' keeps the weave local to the display.");
	// selected is read again after a change, so the remaining radios in this frame match the new
	// state. Clicking the choice already selected runs nothing.
	int selected = panel_gpu_choice_selected(&app->state);
	for (int i = 0; i < PANEL_GPU_CHOICE_COUNT; i++) {
		char label[96];
		std::snprintf(label, sizeof(label), "%s##gpu%d", panel_gpu_choices[i].label, i);
		if (p.radio(label, selected == i) && selected != i) {
			panel_on_target_gpu(app, i);
			selected = panel_gpu_choice_selected(&app->state);
		}
	}
	const panel_lever *forced = panel_lever_row(&app->state, "HVN_D3D_FORCE_GPU");
	// A lever whose source is "env" gets a warning that it outranks the panel.
	if (forced != nullptr && std::strcmp(forced->source, "env") == 0) {
		p.text(panel_colour_amber, "    An environment variable is setting this and OUTRANKS the panel.");
	}
	ImGui::Separator();
}

void
draw_performance(page &p, panel_app *app)
{
	p.section("Performance", "Settings the runtime reads inside each app's own process. They apply to apps "
	                         "started AFTER the change - the panel cannot reach into a running app.");
	// The Target GPU radios appear only when more than one adapter was found.
	if (app->state.gpu.adapter_count > 1) {
		draw_target_gpu(p, app);
	}

	p.text(nullptr, "Mode");
	bool compat = panel_mode_is_compatibility(&app->state);
	// Each radio acts only when it changes the mode; clicking Balanced while already Balanced runs
	// nothing.
	if (p.radio("Balanced (default)##mode", !compat) && compat) {
		panel_on_mode(app, false);
	}
	if (p.radio("Compatibility##mode", compat) && !compat) {
		panel_on_mode(app, true);
	}
	p.grey("    Compatibility turns off the cross-adapter weave split and the repaint -");
	p.grey("    for 'the 3D looks wrong, is it the pipeline?'. It COSTS latency; it is not");
	p.grey("    a faster setting. Leave it on Balanced unless you are diagnosing.");
	p.grey("    Under the workspace/shell only the split half applies: the service weaves");
	p.grey("    on its own clock, so its repaint is structural rather than a setting.");
	ImGui::Separator();

	p.text(nullptr, "Diagnostics");
	bool on = panel_diagnostics_on(&app->state);
	// The diagnostics radios follow the same rule: only a change runs the tool.
	if (p.radio("Off##diag", !on) && on) {
		panel_on_diagnostics(app, false);
	}
	if (p.radio("On (for bug reports)##diag", on) && !on) {
		panel_on_diagnostics(app, true);
	}
	p.grey("    Adds frame/weave/present counters to each app's log. Changes no behaviour.");

	const panel_perf &perf = app->state.perf;
	bool any = false;
	// The warning, the list and the reset button appear only when at least one lever is set.
	for (int i = 0; i < perf.lever_count; i++) {
		any = any || perf.levers[i].set;
	}
	if (!any) {
		return;
	}
	ImGui::Separator();
	// " since " and the time are added only when user_written is non-empty.
	p.text(panel_colour_amber, "[!] Non-default performance settings are in force%s%s.",
	       perf.user_written[0] != '\0' ? " since " : "", perf.user_written);
	for (int i = 0; i < perf.lever_count; i++) {
		const panel_lever &l = perf.levers[i];
		if (l.set) {
			p.grey("      %s = %s [%s]", l.name, l.value, l.source);
		}
	}
	if (p.button("Reset all performance settings")) {
		panel_on_reset_perf(app);
	}
	p.grey("    Applies to apps started after the change. Values shown as [env] come");
	p.grey("    from an environment variable and cannot be reset from here.");
}

void
draw_selftest(page &p, panel_app *app)
{
	p.section("Self-test");
	if (p.button("Run self-test")) {
		panel_on_selftest(app);
	}
	const panel_selftest &st = app->state.selftest;
	// Until a self-test has run, only its button is shown.
	if (!st.has_result) {
		return;
	}
	ImGui::SameLine();
	// A nonzero result code is drawn in red.
	p.text(st.result_code != 0 ? panel_colour_red : panel_colour_green, "%s (rc=%d)", st.verdict, st.result_code);
	for (int i = 0; i < st.row_count; i++) {
		const panel_selftest_row &r = st.rows[i];
		p.text(r.ok ? panel_colour_green : panel_colour_red, "  [%s] %s", r.ok ? "PASS" : "FAIL", r.name);
		ImGui::SameLine();
		p.grey("- %s", r.detail);
	}
}

void
draw_switch(page &p, panel_app *app)
{
	p.section("Display-processor switch (PreferredPlugin override)");
	const panel_dp_list &dp = app->state.dp;
	p.text(nullptr, "PreferredPlugin : %s", dp.override_set ? dp.override_id : "<unset> (auto - by probe order)");
	ImGui::SetItemTooltip("Optional manual override that forces a specific display processor. When unset (the "
	                      "normal state), the runtime auto-selects by probe order; the active plug-in is shown "
	                      "under 'Display processor' above.");
	// "*" marks the active plug-in. The label "Use##i" gives each row's button its own ImGui ID
	// while every button reads "Use".
	for (int i = 0; i < dp.plugin_count; i++) {
		const panel_plugin &pl = dp.plugins[i];
		p.text(nullptr, "%s %s id='%s' (ProbeOrder %d)%s", pl.active ? "*" : " ",
		       pl.preferred ? "[preferred]" : "          ", pl.id, pl.probe_order, "");
		ImGui::SameLine();
		char label[32];
		std::snprintf(label, sizeof(label), "Use##%d", i);
		// The row index is passed on, and panel_on_use_plugin checks it against the list again.
		if (p.button(label)) {
			panel_on_use_plugin(app, i);
		}
	}
	if (p.button("Reset to default discovery")) {
		panel_on_reset_dp(app);
	}
	p.grey("Switching takes effect on the next process - restart the service or relaunch your app.");
}

void
draw_page(page &p, panel_app *app)
{
	// Refresh and Copy diagnostics are drawn before any check, so both still work when the info
	// query failed.
	if (p.button("Refresh")) {
		panel_on_refresh(app);
	}
	ImGui::SameLine();
	if (p.button("Copy diagnostics")) {
		panel_on_copy_diagnostics(app);
	}
	draw_banner(p, app);
	const panel_state &s = app->state;
	// When the info did not parse, the page shows the error, or a fallback text, and stops there;
	// the override banner has already been drawn.
	if (!s.info.parsed) {
		ImGui::Separator();
		p.text(panel_colour_red, "%s", s.info.error[0] != '\0' ? s.info.error : "No runtime info.");
		return;
	}
	draw_runtime(p, app);
	draw_display_processor(p, s.info);
	draw_display(p, s.info);
	draw_connected(p, s.displays);
	draw_binding(p, s);
	draw_gpu(p, s.gpu);
	draw_performance(p, app);
	draw_selftest(p, app);
	draw_switch(p, app);
	// The status line from the last action is shown at the bottom whenever it is non-empty.
	if (s.status[0] != '\0') {
		ImGui::Separator();
		ImGui::Spacing();
		p.text(nullptr, "%s", s.status);
	}
}

} // namespace

// Draws one frame in a window without borders or title that covers the whole display and cannot be
// moved or resized.
void
panel_draw(panel_app *app)
{
	const ImGuiIO &io = ImGui::GetIO();
	ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
	ImGui::SetNextWindowSize(io.DisplaySize);
	const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
	                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
	                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
	ImGui::Begin("Halvorn Control Panel", nullptr, flags);
	// A wrap position of 0 wraps text at the window's right edge.
	ImGui::PushTextWrapPos(0.0f);
	page p(app);
	draw_page(p, app);
	ImGui::PopTextWrapPos();
	ImGui::End();
}
