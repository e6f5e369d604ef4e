// halvorn-cli's documents into the panel's state, with cJSON.
#include "panel_parse.h"

#include <cjson/cJSON.h>

#include <limits.h>
#include <math.h>
#include <string.h>

// Turns the JSON documents printed by halvorn-cli into the fixed-size parts of struct panel_state,
// using cJSON. Each public reader clears its part with memset, rejects text that is not one JSON
// object, and fills fields through small getters that read a missing or wrongly typed member as
// empty text, 0 or false. Because of this, a partial document still gives a usable part. Array
// members are walked through rows_of, which caps the row count at the part's limit and hands back
// the first child for a row->next walk. Every text goes through panel_copy_text, which cuts it to
// its buffer on a UTF-8 character boundary.
void
panel_copy_text(char *dst, size_t size, const char *src)
{
	// With a size of 0, not even the terminator fits, so dst is left untouched.
	if (size == 0) {
		return;
	}
	if (src == NULL) {
		dst[0] = '\0';
		return;
	}
	size_t n = strlen(src);
	// Example with size 3 and src "aé" (bytes 61 C3 A9): n is 3, so it drops to 2. src[2] is the
	// continuation byte A9, so n drops to 1. src[1] is the lead byte C3, so the loop stops and dst
	// becomes "a".
	if (n >= size) {
		n = size - 1;
		// Back off over continuation bytes so the cut never leaves half a
		// character for the font to draw as a box.
		while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) {
			n--;
		}
	}
	// Exactly n bytes are copied and then terminated, so dst always ends in a null within size
	// bytes.
	memcpy(dst, src, n);
	dst[n] = '\0';
}

static const cJSON *
member(const cJSON *obj, const char *key)
{
	// A NULL or non-object parent yields NULL. Chained lookups such as member(member(doc, "gpu"),
	// "split") therefore read as missing members when an outer object is absent.
	return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : NULL;
}

static void
get_text(const cJSON *obj, const char *key, char *dst, size_t size)
{
	const cJSON *v = member(obj, key);
	// A missing or non-string member is passed as NULL, which panel_copy_text turns into an empty
	// text.
	panel_copy_text(dst, size, cJSON_IsString(v) ? v->valuestring : NULL);
}

static double
get_double(const cJSON *obj, const char *key)
{
	const cJSON *v = member(obj, key);
	// NaN and the infinities read as 0.0, like a missing member, which keeps get_int's comparisons
	// and cast defined.
	return cJSON_IsNumber(v) && isfinite(v->valuedouble) ? v->valuedouble : 0.0;
}

static int
get_int(const cJSON *obj, const char *key)
{
	// Out-of-range values are clamped before the cast: 3e9 gives INT_MAX and -3e9 gives INT_MIN.
	// In-range values truncate toward zero, so 2.9 reads as 2 and -2.9 as -2.
	double d = get_double(obj, key);
	if (d >= (double)INT_MAX) {
		return INT_MAX;
	}
	if (d <= (double)INT_MIN) {
		return INT_MIN;
	}
	return (int)d;
}

static bool
get_bool(const cJSON *obj, const char *key)
{
	// Only JSON true counts. The number 1 and the string "true" both read as false.
	return cJSON_IsTrue(member(obj, key));
}

// The rows of an array member, at most limit; 0 when it is not an array.
static int
rows_of(const cJSON *obj, const char *key, int limit, const cJSON **first)
{
	const cJSON *arr = member(obj, key);
	*first = NULL;
	if (!cJSON_IsArray(arr)) {
		return 0;
	}
	*first = arr->child;
	int n = cJSON_GetArraySize(arr);
	// Example: 12 adapters with PANEL_MAX_ADAPTERS at 8 gives 8, so the callers' row->next walk
	// stops at the eighth child. Rows that are not objects are still counted and read as all
	// empty.
	return n < limit ? n : limit;
}

// Parses text as one JSON object; NULL when it is not one.
static cJSON *
parse_object(const char *text)
{
	if (text == NULL) {
		return NULL;
	}
	cJSON *doc = cJSON_Parse(text);
	// A well-formed document whose top level is an array, string or number is deleted and rejected
	// like unparsable text.
	if (doc != NULL && !cJSON_IsObject(doc)) {
		cJSON_Delete(doc);
		return NULL;
	}
	return doc;
}

static void
read_adapter_ref(const cJSON *obj, struct panel_adapter_ref *out)
{
	// obj may be NULL when the object is absent; then resolved is false and both texts are empty.
	out->resolved = get_bool(obj, "resolved");
	get_text(obj, "name", out->name, sizeof(out->name));
	get_text(obj, "luid", out->luid, sizeof(out->luid));
}

static void
read_gpu(const cJSON *g, struct panel_gpu *gpu)
{
	gpu->probed = get_bool(g, "probed");
	get_text(g, "note", gpu->note, sizeof(gpu->note));
	get_text(g, "verdict", gpu->verdict, sizeof(gpu->verdict));
	gpu->split_applies = get_bool(g, "split_applies");
	const cJSON *row = NULL;
	gpu->adapter_count = rows_of(g, "adapters", PANEL_MAX_ADAPTERS, &row);
	// row cannot run out before i reaches adapter_count, because rows_of never returns more than
	// the array's size.
	for (int i = 0; i < gpu->adapter_count; i++, row = row->next) {
		struct panel_adapter *a = &gpu->adapters[i];
		get_text(row, "name", a->name, sizeof(a->name));
		get_text(row, "luid", a->luid, sizeof(a->luid));
		a->dedicated_mb = get_int(row, "dedicated_vram_mb");
	}
	read_adapter_ref(member(g, "scanout"), &gpu->scanout);
	read_adapter_ref(member(g, "render"), &gpu->render);
	const cJSON *ingest = member(g, "service_ingest");
	read_adapter_ref(ingest, &gpu->service_ingest);
	// The provenance sits in the same service_ingest object, so that object is looked up once and
	// read twice.
	get_text(ingest, "provenance", gpu->service_ingest_provenance, sizeof(gpu->service_ingest_provenance));
	const cJSON *split = member(g, "split");
	// When the split object is absent, every field below reads empty or false.
	gpu->weave_on_scanout_set = get_bool(split, "weave_on_scanout_set");
	get_text(split, "weave_on_scanout", gpu->weave_on_scanout, sizeof(gpu->weave_on_scanout));
	get_text(split, "weave_on_scanout_source", gpu->weave_on_scanout_source, sizeof(gpu->weave_on_scanout_source));
	get_text(split, "ingress", gpu->ingress, sizeof(gpu->ingress));
	get_text(split, "service_split", gpu->service_split, sizeof(gpu->service_split));
}

static void
read_perf(const cJSON *p, struct panel_perf *perf)
{
	get_text(p, "user_file", perf->user_file, sizeof(perf->user_file));
	get_text(p, "user_written", perf->user_written, sizeof(perf->user_written));
	const cJSON *row = NULL;
	perf->lever_count = rows_of(p, "levers", PANEL_MAX_LEVERS, &row);
	for (int i = 0; i < perf->lever_count; i++, row = row->next) {
		struct panel_lever *l = &perf->levers[i];
		get_text(row, "name", l->name, sizeof(l->name));
		get_text(row, "value", l->value, sizeof(l->value));
		// set is derived, not read, so a lever whose value is missing, not a string, or empty
		// counts as unset.
		l->set = l->value[0] != '\0';
		get_text(row, "source", l->source, sizeof(l->source));
	}
}

static void
read_display(const cJSON *d, struct panel_info *info)
{
	info->physical_width_m = get_double(d, "physical_width_m");
	info->physical_height_m = get_double(d, "physical_height_m");
	info->pixel_width = get_int(d, "pixel_width");
	info->pixel_height = get_int(d, "pixel_height");
	// The viewer position is nested one level deeper, as its own x, y and z members.
	const cJSON *viewer = member(d, "viewer_m");
	info->viewer_x_m = get_double(viewer, "x");
	info->viewer_y_m = get_double(viewer, "y");
	info->viewer_z_m = get_double(viewer, "z");
	const cJSON *eye = member(d, "eye_tracking");
	info->eye_tracking_supported_modes = get_int(eye, "supported_modes");
	info->eye_tracking_default_mode = get_int(eye, "default_mode");
	get_text(eye, "supported_label", info->eye_tracking_supported_label, sizeof(info->eye_tracking_supported_label));
	get_text(eye, "default_label", info->eye_tracking_default_label, sizeof(info->eye_tracking_default_label));
}

bool
panel_parse_info(struct panel_state *state, const char *text)
{
	// All three parts are cleared before parsing, including info's error text, so a rejected text
	// leaves none of an earlier run's data behind.
	memset(&state->info, 0, sizeof(state->info));
	memset(&state->gpu, 0, sizeof(state->gpu));
	memset(&state->perf, 0, sizeof(state->perf));
	cJSON *doc = parse_object(text);
	if (doc == NULL) {
		return false;
	}
	struct panel_info *info = &state->info;
	const cJSON *rt = member(doc, "runtime");
	get_text(rt, "description", info->description, sizeof(info->description));
	get_text(rt, "git_tag", info->version_tag, sizeof(info->version_tag));
	info->plugin_abi_version = get_int(rt, "plugin_abi_version");

	const cJSON *active = member(doc, "active_openxr_runtime");
	// A presence flag comes from the object's type alone. The getters still run on an absent
	// object and give empties, so the page can tell an absent object from one with empty fields.
	info->active_runtime_present = cJSON_IsObject(active);
	info->active_runtime_set = get_bool(active, "set");
	get_text(active, "value", info->active_runtime_value, sizeof(info->active_runtime_value));

	const cJSON *plugin = member(doc, "plugin");
	info->plugin_present = cJSON_IsObject(plugin);
	get_text(plugin, "id", info->plugin_id, sizeof(info->plugin_id));
	get_text(plugin, "display_name", info->plugin_display_name, sizeof(info->plugin_display_name));
	get_text(plugin, "vendor", info->plugin_vendor, sizeof(info->plugin_vendor));
	get_text(plugin, "version", info->plugin_version, sizeof(info->plugin_version));

	get_text(doc, "device", info->device, sizeof(info->device));

	const cJSON *display = member(doc, "display");
	info->display_present = cJSON_IsObject(display);
	read_display(display, info);

	read_gpu(member(doc, "gpu"), &state->gpu);
	read_perf(member(doc, "performance"), &state->perf);
	// parsed becomes true only after every section is read; the early return leaves it false from
	// the memset.
	info->parsed = true;
	cJSON_Delete(doc);
	return true;
}

bool
panel_parse_dp_list(struct panel_state *state, const char *text)
{
	struct panel_dp_list *dp = &state->dp;
	memset(dp, 0, sizeof(*dp));
	cJSON *doc = parse_object(text);
	if (doc == NULL) {
		return false;
	}
	get_text(doc, "preferred", dp->override_id, sizeof(dp->override_id));
	// An empty or missing "preferred" string means no override.
	dp->override_set = dp->override_id[0] != '\0';
	const cJSON *row = NULL;
	dp->plugin_count = rows_of(doc, "plugins", PANEL_MAX_PLUGINS, &row);
	for (int i = 0; i < dp->plugin_count; i++, row = row->next) {
		struct panel_plugin *p = &dp->plugins[i];
		get_text(row, "id", p->id, sizeof(p->id));
		get_text(row, "display_name", p->display_name, sizeof(p->display_name));
		p->probe_order = get_int(row, "probe_order");
		p->active = get_bool(row, "active");
		p->preferred = get_bool(row, "preferred");
	}
	cJSON_Delete(doc);
	return true;
}

bool
panel_parse_displays(struct panel_state *state, const char *text)
{
	struct panel_displays *ds = &state->displays;
	memset(ds, 0, sizeof(*ds));
	cJSON *doc = parse_object(text);
	if (doc == NULL) {
		return false;
	}
	const cJSON *row = NULL;
	ds->count = rows_of(doc, "displays", PANEL_MAX_DISPLAYS, &row);
	for (int i = 0; i < ds->count; i++, row = row->next) {
		struct panel_display *d = &ds->rows[i];
		get_text(row, "manufacturer", d->manufacturer, sizeof(d->manufacturer));
		get_text(row, "product", d->product, sizeof(d->product));
		d->pixel_width = get_int(row, "pixel_width");
		d->pixel_height = get_int(row, "pixel_height");
		d->refresh_hz = get_int(row, "refresh_hz");
		d->left = get_int(row, "screen_left");
		d->top = get_int(row, "screen_top");
		d->primary = get_bool(row, "primary");
	}
	cJSON_Delete(doc);
	return true;
}

bool
panel_parse_claims(struct panel_state *state, const char *text)
{
	struct panel_claims *cs = &state->claims;
	memset(cs, 0, sizeof(*cs));
	cJSON *doc = parse_object(text);
	if (doc == NULL) {
		return false;
	}
	// monitor_count is read on its own and is not tied to the number of claim rows kept below.
	cs->monitor_count = get_int(doc, "monitor_count");
	const cJSON *row = NULL;
	cs->count = rows_of(doc, "claims", PANEL_MAX_CLAIMS, &row);
	for (int i = 0; i < cs->count; i++, row = row->next) {
		struct panel_claim *c = &cs->rows[i];
		get_text(row, "monitor_id", c->monitor_id, sizeof(c->monitor_id));
		get_text(row, "plugin_id", c->plugin_id, sizeof(c->plugin_id));
		get_text(row, "confidence", c->confidence, sizeof(c->confidence));
		get_text(row, "supported_apis", c->supported_apis, sizeof(c->supported_apis));
		get_text(row, "serial", c->serial, sizeof(c->serial));
		c->pixel_width = get_int(row, "pixel_width");
		c->pixel_height = get_int(row, "pixel_height");
		c->left = get_int(row, "screen_left");
		c->top = get_int(row, "screen_top");
	}
	cJSON_Delete(doc);
	return true;
}

bool
panel_parse_selftest(struct panel_state *state, const char *text)
{
	struct panel_selftest *st = &state->selftest;
	memset(st, 0, sizeof(*st));
	cJSON *doc = parse_object(text);
	if (doc == NULL) {
		return false;
	}
	get_text(doc, "verdict", st->verdict, sizeof(st->verdict));
	st->result_code = get_int(doc, "result_code");
	const cJSON *row = NULL;
	st->row_count = rows_of(doc, "checks", PANEL_MAX_SELFTEST_ROWS, &row);
	for (int i = 0; i < st->row_count; i++, row = row->next) {
		struct panel_selftest_row *r = &st->rows[i];
		get_text(row, "name", r->name, sizeof(r->name));
		r->ok = get_bool(row, "ok");
		get_text(row, "detail", r->detail, sizeof(r->detail));
	}
	// has_result stays false from the memset when parsing fails, so the page can tell no result
	// from an empty one.
	st->has_result = true;
	cJSON_Delete(doc);
	return true;
}
