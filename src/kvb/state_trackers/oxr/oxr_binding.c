// Binding profiles: suggested bindings per interaction profile, their copies
// in a session, and the current interaction profile of each top-level user
// path.
#include "oxr_binding.h"
#include "oxr_event.h"
#include "oxr_interaction_profiles.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_path.h"

#include "u_hashmap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Gives the interned string of a path. It returns NULL for XR_NULL_PATH or when the lookup fails,
// and callers print a placeholder in that case. The pointer comes straight from
// oxr_path_get_string and is not copied.
static const char *
binding_path_text(struct oxr_instance *inst, XrPath path)
{
	const char *str = NULL;
	size_t length = 0;
	if (path == XR_NULL_PATH || oxr_path_get_string(NULL, inst, path, &str, &length) != XR_SUCCESS) {
		return NULL;
	}
	return str;
}

// The state is read through the session's lock: the application's event
// thread may be moving it on.
static XrResult
binding_session_success(struct oxr_session *sess)
{
	return oxr_session_success_result(sess);
}

/*
 *
 * Dpad binding map.
 *
 */

bool
oxr_binding_map_create(struct u_hashmap_u64 **out_map)
{
	// Success needs both a zero return from the hashmap and a non-null map.
	return u_hashmap_u64_create(out_map) == 0 && *out_map != NULL;
}

// Returns NULL for a null map or a key that is not present. Items are stored as void pointers to
// oxr_dpad_entry.
struct oxr_dpad_entry *
oxr_binding_map_find(struct u_hashmap_u64 *map, uint64_t key)
{
	void *item = NULL;
	if (map == NULL || u_hashmap_u64_find(map, key, &item) != 0) {
		return NULL;
	}
	return item;
}

// A missing key gets a zeroed entry from calloc with only key set, inserted under that key. The
// map owns the entry from then on, and oxr_binding_map_destroy frees it.
struct oxr_dpad_entry *
oxr_binding_map_get_or_create(struct u_hashmap_u64 *map, uint64_t key)
{
	struct oxr_dpad_entry *entry = oxr_binding_map_find(map, key);
	if (entry != NULL) {
		return entry;
	}
	entry = calloc(1, sizeof(*entry));
	if (entry == NULL) {
		return NULL;
	}
	entry->key = key;
	u_hashmap_u64_insert(map, key, entry);
	return entry;
}

static void
free_entry(void *value, void *priv)
{
	free(value);
}

// Tolerates a pointer to a null map. Every entry is freed through free_entry before the map itself
// is destroyed, so entries must be heap blocks from this file.
void
oxr_binding_map_destroy(struct u_hashmap_u64 **map_ptr)
{
	if (*map_ptr == NULL) {
		return;
	}
	u_hashmap_u64_clear_with_callback(*map_ptr, free_entry, NULL);
	u_hashmap_u64_destroy(map_ptr);
}

// Carries state through u_hashmap_u64_for_each: the target map, and a flag that copy_entry clears
// when an allocation fails. The iteration still visits the remaining entries after a failure.
struct clone_ctx
{
	struct u_hashmap_u64 *dst;
	bool ok;
};

static void
copy_entry(uint64_t key, const void *value, void *priv)
{
	struct clone_ctx *ctx = priv;
	struct oxr_dpad_entry *copy = malloc(sizeof(*copy));
	if (copy == NULL) {
		ctx->ok = false;
		return;
	}
	// Each entry is copied byte for byte, so the copy holds exactly the fields of the source
	// entry.
	memcpy(copy, value, sizeof(*copy));
	u_hashmap_u64_insert(ctx->dst, key, copy);
}

// Any old map in *dst_ptr is destroyed first. A null source leaves *dst_ptr empty and reports
// true. If any entry copy fails, the partial map is destroyed and false is returned.
bool
oxr_binding_map_clone(struct u_hashmap_u64 **dst_ptr, struct u_hashmap_u64 *src)
{
	oxr_binding_map_destroy(dst_ptr);
	if (src == NULL) {
		return true;
	}
	if (!oxr_binding_map_create(dst_ptr)) {
		return false;
	}
	struct clone_ctx ctx = {*dst_ptr, true};
	u_hashmap_u64_for_each(src, copy_entry, &ctx);
	if (!ctx.ok) {
		oxr_binding_map_destroy(dst_ptr);
	}
	return ctx.ok;
}

/*
 *
 * Binding profiles.
 *
 */

static bool
oxr_paths_from_strings(struct oxr_instance *inst, const char *const *strings, XrPath **out_paths, size_t *out_count)
{
	// strings is a NULL-terminated list. Example: {"/a", "/b", NULL} gives a count of 2. An empty
	// list gives no array and a count of 0 and still succeeds. Interned results go into
	// calloc-zeroed slots, and the caller owns the array.
	size_t count = 0;
	while (strings[count] != NULL) {
		count++;
	}
	*out_paths = NULL;
	*out_count = 0;
	if (count == 0) {
		return true;
	}
	XrPath *paths = calloc(count, sizeof(*paths));
	if (paths == NULL) {
		return false;
	}
	for (size_t i = 0; i < count; i++) {
		oxr_path_intern(NULL, inst, strings[i], strlen(strings[i]), &paths[i]);
	}
	*out_paths = paths;
	*out_count = count;
	return true;
}

// Interns the template's subaction path string and maps it to a subaction type. An intern failure
// is logged and gives NONE. A mapping failure is logged and returns whatever the lookup left in
// type, which starts as NONE.
static enum oxr_subaction_path_type
type_of_template_path(struct oxr_logger *log, struct oxr_instance *inst, const char *str)
{
	XrPath path = XR_NULL_PATH;
	if (oxr_path_intern(log, inst, str, strlen(str), &path) != XR_SUCCESS || path == XR_NULL_PATH) {
		oxr_log(log, "Couldn't get subaction path %s\n", str);
		return OXR_SUB_ACTION_PATH_NONE;
	}
	enum oxr_subaction_path_type type = OXR_SUB_ACTION_PATH_NONE;
	if (!oxr_subaction_type_from_path(log, inst, path, &type)) {
		oxr_log(log, "Invalid subaction path %s\n", str);
	}
	return type;
}

// Frees every array the profile owns and the dpad map, then zeroes the struct. After that, counts
// are 0 and pointers NULL, so a second call frees nothing. Names are not freed because they point
// into the template.
static void
binding_profile_free_parts(struct oxr_binding_profile *profile)
{
	for (size_t i = 0; i < profile->binding_count; i++) {
		free(profile->bindings[i].paths);
		free(profile->bindings[i].act_keys);
		free(profile->bindings[i].preferred_binding_path_index);
	}
	free(profile->bindings);
	for (size_t i = 0; i < profile->dpad_count; i++) {
		free(profile->dpads[i].paths);
	}
	free(profile->dpads);
	oxr_binding_map_destroy(&profile->dpad_map);
	memset(profile, 0, sizeof(*profile));
}

// Each direction of an emulated dpad becomes a binding row of its own that
// lists only the direction path and reads the two-axis input it is emulated
// on (and its activation input), so a suggestion of
// ".../thumbstick/dpad_up" attaches to it like any other path and binding
// builds the dpad chain for it. The rows take the component name of the row
// that reads the same input. The array has room for them.
static bool
add_dpad_rows(struct oxr_binding_profile *profile, const struct oxr_dpad_emulation *d)
{
	// The component name is borrowed from the first template row that reads the same input. It
	// stays NULL when no row does.
	const char *localized_name = NULL;
	for (size_t i = 0; i < profile->binding_count && localized_name == NULL; i++) {
		if (profile->bindings[i].input == d->input) {
			localized_name = profile->bindings[i].localized_name;
		}
	}
	for (size_t i = 0; i < d->path_count; i++) {
		// Writes past the template rows into slots that profile_from_template reserved for the
		// dpad directions.
		struct oxr_binding *b = &profile->bindings[profile->binding_count];
		b->paths = malloc(sizeof(*b->paths));
		if (b->paths == NULL) {
			return false;
		}
		// The count is raised as soon as paths is allocated. Then binding_profile_free_parts frees
		// that array if a later row fails.
		profile->binding_count++;
		b->paths[0] = d->paths[i];
		b->path_count = 1;
		b->localized_name = localized_name;
		b->subaction_type = d->subaction_type;
		b->input = d->input;
		b->dpad_activate = d->activate;
	}
	return true;
}

static bool
profile_from_template(struct oxr_logger *log,
                      struct oxr_instance *inst,
                      const struct oxr_interaction_profile_template *templ,
                      struct oxr_binding_profile *profile)
{
	// Zeroing first lets binding_profile_free_parts clean up a profile that is only partly built.
	memset(profile, 0, sizeof(*profile));
	profile->path = templ->path;
	profile->name = templ->name;
	profile->localized_name = templ->localized_name;
	// Room for the template's rows and one row per emulated dpad direction.
	size_t dpad_rows = 0;
	for (size_t i = 0; i < templ->dpad_count; i++) {
		// Each dpad's path list is NULL-terminated, and a null list counts as zero. Example: 10
		// template rows plus two dpads with four directions each give 18 rows.
		for (const char *const *p = templ->dpads[i].paths; p != NULL && *p != NULL; p++) {
			dpad_rows++;
		}
	}
	size_t row_count = templ->binding_count + dpad_rows;
	profile->bindings = calloc(row_count, sizeof(*profile->bindings));
	// calloc(0) may return NULL. Only a failed nonzero allocation counts as an error.
	if (row_count > 0 && profile->bindings == NULL) {
		return false;
	}
	// The count is set before the rows are filled. A failure at row i then frees all rows up to
	// the count, and the unfilled ones are still calloc-zeroed, so free sees NULL.
	profile->binding_count = templ->binding_count;
	for (size_t i = 0; i < templ->binding_count; i++) {
		const struct oxr_binding_template *bt = &templ->bindings[i];
		struct oxr_binding *b = &profile->bindings[i];
		b->subaction_type = type_of_template_path(log, inst, bt->subaction_path);
		b->localized_name = bt->localized_name;
		if (!oxr_paths_from_strings(inst, bt->paths, &b->paths, &b->path_count)) {
			binding_profile_free_parts(profile);
			return false;
		}
		b->input = bt->input;
		b->dpad_activate = bt->dpad_activate;
		b->output = bt->output;
	}
	if (templ->dpad_count > 0) {
		profile->dpads = calloc(templ->dpad_count, sizeof(*profile->dpads));
		if (profile->dpads == NULL) {
			binding_profile_free_parts(profile);
			return false;
		}
		// Same reasoning as for the bindings: the count is set first, and the unfilled dpads are
		// zeroed.
		profile->dpad_count = templ->dpad_count;
		for (size_t i = 0; i < templ->dpad_count; i++) {
			const struct oxr_dpad_emulation_template *dt = &templ->dpads[i];
			struct oxr_dpad_emulation *d = &profile->dpads[i];
			d->subaction_type = type_of_template_path(log, inst, dt->subaction_path);
			if (!oxr_paths_from_strings(inst, dt->paths, &d->paths, &d->path_count)) {
				binding_profile_free_parts(profile);
				return false;
			}
			d->input = dt->input;
			d->activate = dt->activate;
			// Direction rows are appended after the template rows in dpad order, and each call
			// extends binding_count.
			if (!add_dpad_rows(profile, d)) {
				binding_profile_free_parts(profile);
				return false;
			}
		}
	}
	return true;
}

// Looks among the instance's profiles first. Otherwise it builds a profile from the template whose
// interned path equals profile_path. It returns false without logging when no template matches,
// and logs on allocation failure. Growing uses realloc, which may move inst->binding_profiles, so
// pointers from earlier calls must not be held across a call that creates a profile.
bool
oxr_binding_profile_get_or_create(struct oxr_logger *log,
                                  struct oxr_instance *inst,
                                  XrPath profile_path,
                                  struct oxr_binding_profile **out_profile)
{
	*out_profile = NULL;
	for (size_t i = 0; i < inst->binding_profile_count; i++) {
		if (inst->binding_profiles[i].path == profile_path) {
			*out_profile = &inst->binding_profiles[i];
			return true;
		}
	}

	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		struct oxr_interaction_profile_template *templ = &oxr_interaction_profile_templates[i];
		XrPath path = XR_NULL_PATH;
		oxr_path_intern(log, inst, templ->path_string, strlen(templ->path_string), &path);
		if (path != profile_path) {
			continue;
		}
		struct oxr_binding_profile profile;
		if (!profile_from_template(log, inst, templ, &profile)) {
			oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to create the binding profile");
			return false;
		}
		// The interned path replaces the path copied from the template, so later lookups by
		// profile_path find this entry.
		profile.path = path;
		struct oxr_binding_profile *grown = realloc(inst->binding_profiles, (inst->binding_profile_count + 1) *
		                                                                        sizeof(*inst->binding_profiles));
		if (grown == NULL) {
			binding_profile_free_parts(&profile);
			oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to create the binding profile");
			return false;
		}
		inst->binding_profiles = grown;
		inst->binding_profiles[inst->binding_profile_count] = profile;
		*out_profile = &inst->binding_profiles[inst->binding_profile_count];
		inst->binding_profile_count++;
		return true;
	}
	return false;
}

// Keeps act_keys and preferred_binding_path_index parallel. Both grow by one, and entry key_count
// holds the action key and the position of the suggested path within the binding.
static bool
append_key(struct oxr_binding *b, uint32_t act_key, uint32_t index)
{
	uint32_t *keys = realloc(b->act_keys, (b->key_count + 1) * sizeof(*keys));
	if (keys == NULL) {
		return false;
	}
	b->act_keys = keys;
	uint32_t *indices = realloc(b->preferred_binding_path_index, (b->key_count + 1) * sizeof(*indices));
	if (indices == NULL) {
		return false;
	}
	b->preferred_binding_path_index = indices;
	b->act_keys[b->key_count] = act_key;
	b->preferred_binding_path_index[b->key_count] = index;
	b->key_count++;
	return true;
}

// Compares the tail of the path's interned text. Example: ".../trigger/value" ends with "/value".
// A path with no text never matches.
static bool
path_ends_with(struct oxr_instance *inst, XrPath path, const char *suffix)
{
	const char *str = binding_path_text(inst, path);
	if (str == NULL) {
		return false;
	}
	size_t length = strlen(str);
	size_t n = strlen(suffix);
	return length >= n && strcmp(str + length - n, suffix) == 0;
}

// Reports the position of the first exact match of path in the binding's path list.
static bool
binding_lists(const struct oxr_binding *b, XrPath path, uint32_t *out_index)
{
	for (size_t i = 0; i < b->path_count; i++) {
		if (b->paths[i] == path) {
			*out_index = (uint32_t)i;
			return true;
		}
	}
	return false;
}

// Adds the action to every binding that lists the path and has a path that
// ends with the component word; true when one did.
static bool
oxr_binding_profile_add_preferred(struct oxr_instance *inst,
                                  struct oxr_binding_profile *profile,
                                  uint32_t act_key,
                                  XrPath path,
                                  const char *word)
{
	// The suffix is "/" plus the word, such as "/click". The buffer is far larger than the words
	// this file passes.
	char suffix[32];
	snprintf(suffix, sizeof(suffix), "/%s", word);
	bool added = false;
	// A binding qualifies when it lists the suggested path and any of its paths ends in the
	// suffix. The stored index is the suggested path's position. Example: a binding listing
	// ".../trigger" and ".../trigger/value" takes the suggestion ".../trigger" with word "value"
	// at index 0.
	for (size_t i = 0; i < profile->binding_count; i++) {
		struct oxr_binding *b = &profile->bindings[i];
		uint32_t index = 0;
		if (!binding_lists(b, path, &index)) {
			continue;
		}
		bool has_word = false;
		for (size_t k = 0; k < b->path_count && !has_word; k++) {
			has_word = path_ends_with(inst, b->paths[k], suffix);
		}
		if (has_word && append_key(b, act_key, index)) {
			added = true;
		}
	}
	return added;
}

// Picks the preferred component from the action type when the path names none. A boolean action
// not ending in /click or /touch tries click, then value. A float action not ending in /value or
// /click tries value, then click. The first word that attaches wins. Otherwise the action goes on
// every binding that lists the path.
static void
oxr_binding_profile_add_suggested(struct oxr_instance *inst,
                                  struct oxr_binding_profile *profile,
                                  const XrActionSuggestedBinding *suggested)
{
	// The action handle is turned straight into its object address, and its type is read from
	// act->data.
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)suggested->action);
	XrActionType type = act->data->action_type;
	XrPath path = suggested->binding;

	const char *words[2] = {NULL, NULL};
	if (type == XR_ACTION_TYPE_BOOLEAN_INPUT && !path_ends_with(inst, path, "/click") &&
	    !path_ends_with(inst, path, "/touch")) {
		words[0] = "click";
		words[1] = "value";
	} else if (type == XR_ACTION_TYPE_FLOAT_INPUT && !path_ends_with(inst, path, "/value") &&
	           !path_ends_with(inst, path, "/click")) {
		words[0] = "value";
		words[1] = "click";
	}
	for (int w = 0; w < 2 && words[w] != NULL; w++) {
		if (oxr_binding_profile_add_preferred(inst, profile, act->act_key, path, words[w])) {
			return;
		}
	}
	for (size_t i = 0; i < profile->binding_count; i++) {
		uint32_t index = 0;
		if (binding_lists(&profile->bindings[i], path, &index)) {
			append_key(&profile->bindings[i], act->act_key, index);
		}
	}
}

// Takes ownership of dpad_map in every outcome. For an unrecognized profile, the map is destroyed
// and XR_SUCCESS is still returned. For a known profile, the map replaces the profile's old map.
XrResult
oxr_action_suggest_interaction_profile_bindings(struct oxr_logger *log,
                                                struct oxr_instance *inst,
                                                const XrInteractionProfileSuggestedBinding *suggestedBindings,
                                                struct u_hashmap_u64 *dpad_map)
{
	const char *profile_str = binding_path_text(inst, suggestedBindings->interactionProfile);
	oxr_log_warn(log, " [DIAG] xrSuggestInteractionProfileBindings: profile='%s' bindings=%u",
	             profile_str != NULL ? profile_str : "", suggestedBindings->countSuggestedBindings);

	struct oxr_binding_profile *profile = NULL;
	if (!oxr_binding_profile_get_or_create(log, inst, suggestedBindings->interactionProfile, &profile)) {
		oxr_log_warn(log, " [DIAG] xrSuggestInteractionProfileBindings: profile path=0x%llx NOT recognized by runtime",
		             (unsigned long long)suggestedBindings->interactionProfile);
		oxr_binding_map_destroy(&dpad_map);
		return XR_SUCCESS;
	}
	oxr_log_warn(log, " [DIAG] xrSuggestInteractionProfileBindings: profile matched -> '%s' (%zu template bindings)",
	             profile->localized_name != NULL ? profile->localized_name : "<unknown>", profile->binding_count);

	// A new suggestion for the same profile replaces the earlier one, so every action key attached
	// by the last call is dropped first.
	for (size_t i = 0; i < profile->binding_count; i++) {
		struct oxr_binding *b = &profile->bindings[i];
		free(b->act_keys);
		free(b->preferred_binding_path_index);
		b->act_keys = NULL;
		b->preferred_binding_path_index = NULL;
		b->key_count = 0;
	}
	oxr_binding_map_destroy(&profile->dpad_map);
	profile->dpad_map = dpad_map;

	for (uint32_t i = 0; i < suggestedBindings->countSuggestedBindings; i++) {
		oxr_binding_profile_add_suggested(inst, profile, &suggestedBindings->suggestedBindings[i]);
	}
	return XR_SUCCESS;
}

// Each binding is reported at most once per action, because of the break after its first matching
// key. Collection stops at max and logs. Example: max 2 with three matching bindings returns the
// first two.
void
oxr_binding_profile_find_bindings_for_action(struct oxr_logger *log,
                                             struct oxr_binding_profile *profile,
                                             uint32_t act_key,
                                             size_t max,
                                             struct oxr_binding **out_bindings,
                                             size_t *out_count)
{
	size_t count = 0;
	for (size_t i = 0; i < profile->binding_count; i++) {
		struct oxr_binding *b = &profile->bindings[i];
		for (size_t k = 0; k < b->key_count; k++) {
			if (b->act_keys[k] != act_key) {
				continue;
			}
			out_bindings[count++] = b;
			if (count == max) {
				oxr_log(log, "Internal limit reached, action has too many bindings!");
				*out_count = count;
				return;
			}
			break;
		}
	}
	*out_count = count;
}

static void *
dup_array(const void *src, size_t count, size_t size, bool *ok)
{
	// An empty or null source gives NULL without touching ok. Only a failed malloc clears ok.
	if (count == 0 || src == NULL) {
		return NULL;
	}
	void *dst = malloc(count * size);
	if (dst == NULL) {
		*ok = false;
		return NULL;
	}
	memcpy(dst, src, count * size);
	return dst;
}

// Deep-copies the binding, path, key and dpad arrays and the dpad map. Names are shared with the
// source. On any failure, dst is released through binding_profile_free_parts and false is
// returned.
bool
oxr_binding_profile_clone(const struct oxr_binding_profile *src, struct oxr_binding_profile *dst)
{
	bool ok = true;
	memset(dst, 0, sizeof(*dst));
	dst->path = src->path;
	dst->name = src->name;
	dst->localized_name = src->localized_name;
	dst->bindings = dup_array(src->bindings, src->binding_count, sizeof(*src->bindings), &ok);
	dst->binding_count = ok ? src->binding_count : 0;
	for (size_t i = 0; ok && i < dst->binding_count; i++) {
		struct oxr_binding *b = &dst->bindings[i];
		const struct oxr_binding *s = &src->bindings[i];
		// The array copy left the source's pointers in b. They are cleared before each copy, so a
		// failed copy never leaves a source pointer for binding_profile_free_parts to free.
		b->paths = NULL;
		b->act_keys = NULL;
		b->preferred_binding_path_index = NULL;
		b->paths = dup_array(s->paths, s->path_count, sizeof(*s->paths), &ok);
		b->act_keys = dup_array(s->act_keys, s->key_count, sizeof(*s->act_keys), &ok);
		b->preferred_binding_path_index =
		    dup_array(s->preferred_binding_path_index, s->key_count, sizeof(*s->preferred_binding_path_index), &ok);
		if (!ok) {
			// Later bindings still point into the source: cut them off.
			dst->binding_count = i + 1;
		}
	}
	if (ok) {
		dst->dpads = dup_array(src->dpads, src->dpad_count, sizeof(*src->dpads), &ok);
		dst->dpad_count = ok ? src->dpad_count : 0;
		for (size_t i = 0; ok && i < dst->dpad_count; i++) {
			// Same clearing for the dpad path arrays.
			dst->dpads[i].paths = NULL;
			dst->dpads[i].paths = dup_array(src->dpads[i].paths, src->dpads[i].path_count,
			                                sizeof(*src->dpads[i].paths), &ok);
			if (!ok) {
				dst->dpad_count = i + 1;
			}
		}
	}
	if (ok) {
		// The dpad map is cloned last, and only when every array copy succeeded.
		ok = oxr_binding_map_clone(&dst->dpad_map, src->dpad_map);
	}
	if (!ok) {
		binding_profile_free_parts(dst);
	}
	return ok;
}

// Frees each profile's parts, then the array that holds them.
void
oxr_binding_profiles_free(struct oxr_binding_profile *profiles, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		binding_profile_free_parts(&profiles[i]);
	}
	free(profiles);
}

// The instance's table is reset to empty so a later oxr_binding_profile_get_or_create starts
// fresh.
XrResult
oxr_instance_binding_profiles_free(struct oxr_logger *log, struct oxr_instance *inst)
{
	oxr_binding_profiles_free(inst->binding_profiles, inst->binding_profile_count);
	inst->binding_profiles = NULL;
	inst->binding_profile_count = 0;
	return XR_SUCCESS;
}

void
oxr_session_binding_profiles_free(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_binding_profiles_free(sess->actions.binding_profiles, sess->actions.binding_profile_count);
	sess->actions.binding_profiles = NULL;
	sess->actions.binding_profile_count = 0;
}

// Linear search by path. It returns NULL when the session holds no profile with that path.
struct oxr_binding_profile *
oxr_session_find_binding_profile(struct oxr_session *sess, XrPath path)
{
	for (size_t i = 0; i < sess->actions.binding_profile_count; i++) {
		if (sess->actions.binding_profiles[i].path == path) {
			return &sess->actions.binding_profiles[i];
		}
	}
	return NULL;
}

bool
oxr_find_suggested_profile_for_name(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    uint32_t name,
                                    struct oxr_binding_profile **out_profile)
{
	// Name 0 matches no template.
	if (name == 0) {
		return false;
	}
	// Several templates may carry the same device name. The first one whose path the session holds
	// a profile for wins.
	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		const struct oxr_interaction_profile_template *templ = &oxr_interaction_profile_templates[i];
		if (templ->name != name) {
			continue;
		}
		struct oxr_binding_profile *profile = oxr_session_find_binding_profile(sess, templ->path);
		if (profile != NULL) {
			*out_profile = profile;
			return true;
		}
	}
	return false;
}

// Tries the device's primary name first, then its alternate profile names in order. *out_profile
// stays NULL when nothing matches. Each step is logged as a warning.
void
oxr_find_profile_for_device(struct oxr_logger *log,
                            struct oxr_session *sess,
                            kvb_device *xdev,
                            struct oxr_binding_profile **out_profile)
{
	*out_profile = NULL;
	if (xdev == NULL) {
		oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: xdev is NULL");
		return;
	}
	oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: device='%s' name=%d binding_profile_count=%zu", xdev->str,
	             (int)xdev->name, (size_t)xdev->binding_profile_count);
	if (oxr_find_suggested_profile_for_name(log, sess, xdev->name, out_profile)) {
		oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: MATCHED primary name=%d -> profile path=0x%llx",
		             (int)xdev->name, (unsigned long long)(*out_profile)->path);
		return;
	}
	oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: primary name=%d not matched, trying %zu alternates",
	             (int)xdev->name, (size_t)xdev->binding_profile_count);
	for (size_t i = 0; i < xdev->binding_profile_count; i++) {
		uint32_t name = xdev->binding_profiles[i].name;
		if (oxr_find_suggested_profile_for_name(log, sess, name, out_profile)) {
			oxr_log_warn(log,
			             " [DIAG] oxr_find_profile_for_device: MATCHED alternate[%zu] name=%d -> profile path=0x%llx",
			             i, (int)name, (unsigned long long)(*out_profile)->path);
			return;
		}
		oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: alternate[%zu] name=%d not matched", i, (int)name);
	}
	oxr_log_warn(log, " [DIAG] oxr_find_profile_for_device: NO MATCH for device='%s'", xdev->str);
}

// The device's profile, except that a keyboard-and-mouse device gets none
// while the session draws into the application's own window.
static void
profile_for_device_qwerty_aware(struct oxr_logger *log,
                                struct oxr_session *sess,
                                kvb_device *xdev,
                                struct oxr_binding_profile **out_profile)
{
	*out_profile = NULL;
	// A keyboard-and-mouse device is recognized by "Qwerty" appearing anywhere in its str.
	if (xdev != NULL && sess->has_external_window && strstr(xdev->str, "Qwerty") != NULL) {
		return;
	}
	oxr_find_profile_for_device(log, sess, xdev, out_profile);
}

// Output slots are 0 left, 1 right, 2 head, 3 gamepad and 4 eyes. The roles come from the
// instance's cache when its generation_id is nonzero, and otherwise from the system devices if
// they offer get_roles. The left, right and gamepad roles default to -1.
static void
oxr_session_find_interaction_profiles(struct oxr_logger *log,
                                      struct oxr_session *sess,
                                      struct oxr_binding_profile *out_profiles[5])
{
	struct oxr_instance *inst = sess->sys->inst;
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	roles.left = roles.right = roles.gamepad = -1;
	if (inst->system.dynamic_roles.cache.generation_id != 0) {
		roles = inst->system.dynamic_roles.cache;
	} else if (inst->xsysd != NULL && inst->xsysd->get_roles != NULL) {
		kvb_system_devices_get_roles(inst->xsysd, &roles);
	}

	// The three further words of the roles name the interaction profile
	// (a kvb_device_name) of the left hand, right hand and gamepad.
	const uint32_t role_profiles[3] = {roles.reserved[0], roles.reserved[1], roles.reserved[2]};
	const enum oxr_subaction_path_type dynamic[3] = {OXR_SUB_ACTION_PATH_LEFT, OXR_SUB_ACTION_PATH_RIGHT,
	                                                 OXR_SUB_ACTION_PATH_GAMEPAD};
	// Maps role i to its output slot: left to 0, right to 1, gamepad to 3.
	const int slot_of[3] = {0, 1, 3};
	for (int i = 0; i < 3; i++) {
		struct oxr_binding_profile *profile = NULL;
		// A profile named by the roles wins when the session has suggested it. Otherwise the
		// profile of the device now in that role is used.
		if (role_profiles[i] == 0 || !oxr_find_suggested_profile_for_name(log, sess, role_profiles[i], &profile)) {
			profile_for_device_qwerty_aware(log, sess, oxr_session_role_device(sess, dynamic[i]), &profile);
		}
		out_profiles[slot_of[i]] = profile;
	}
	profile_for_device_qwerty_aware(log, sess, oxr_session_role_device(sess, OXR_SUB_ACTION_PATH_HEAD),
	                                &out_profiles[2]);
	profile_for_device_qwerty_aware(log, sess, oxr_session_role_device(sess, OXR_SUB_ACTION_PATH_EYES),
	                                &out_profiles[4]);
}

// Binds every attached action against the five profiles found, then records each top-level path's
// profile path. The pending flag is stored with release ordering only when one changed. Example:
// left going from a profile to no device changes to XR_NULL_PATH and sets the flag.
XrResult
oxr_session_update_interaction_profiles(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_binding_profile *profiles[5] = {NULL, NULL, NULL, NULL, NULL};
	oxr_session_find_interaction_profiles(log, sess, profiles);

	struct oxr_session_actions *a = &sess->actions;
	for (size_t i = 0; i < a->action_set_attachment_count; i++) {
		struct oxr_action_set_attachment *set_attached = &a->act_set_attachments[i];
		for (size_t k = 0; k < set_attached->action_attachment_count; k++) {
			oxr_action_attachment_bind(log, &set_attached->act_attachments[k], profiles);
		}
	}

	// The order must match the slot order of oxr_session_find_interaction_profiles.
	XrPath *current[5] = {&a->left, &a->right, &a->head, &a->gamepad, &a->eyes};
	bool changed = false;
	for (int i = 0; i < 5; i++) {
		XrPath path = profiles[i] != NULL ? profiles[i]->path : XR_NULL_PATH;
		changed |= *current[i] != path;
		*current[i] = path;
	}
	if (changed) {
		__atomic_store_n(&a->profile_change_pending, true, __ATOMIC_RELEASE);
	}
	return binding_session_success(sess);
}

// Requires attached action sets. It maps the top-level path to the stored profile path, which is
// XR_NULL_PATH when nothing is bound. Any other top-level path is a runtime failure.
XrResult
oxr_session_get_current_interaction_profile(struct oxr_logger *log,
                                            struct oxr_session *sess,
                                            XrPath topLevelUserPath,
                                            XrInteractionProfileState *interactionProfile)
{
	struct oxr_instance *inst = sess->sys->inst;
	struct oxr_session_actions *a = &sess->actions;
	if (a->act_set_attachments == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED,
		                     "xrAttachSessionActionSets has not been called on this session.");
	}
	XrPath profile;
	if (topLevelUserPath == inst->path_cache.left) {
		profile = a->left;
	} else if (topLevelUserPath == inst->path_cache.right) {
		profile = a->right;
	} else if (topLevelUserPath == inst->path_cache.head) {
		profile = a->head;
	} else if (topLevelUserPath == inst->path_cache.gamepad) {
		profile = a->gamepad;
	} else if (topLevelUserPath == inst->path_cache.eyes) {
		profile = a->eyes;
	} else {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Top level path not handled?!");
	}
	interactionProfile->interactionProfile = profile;
	const char *top = binding_path_text(inst, topLevelUserPath);
	const char *prof = binding_path_text(inst, profile);
	oxr_log_warn(log, " [DIAG] xrGetCurrentInteractionProfile: topLevel='%s' -> profile='%s' (path=0x%llx)",
	             top != NULL ? top : "<null>", prof != NULL ? prof : "XR_NULL_PATH", (unsigned long long)profile);
	return XR_SUCCESS;
}

// Inserts a space before each non-first word when there is room, then appends with truncation.
// length stays at most size - 1. Example: "Left" at length 4 plus "Trigger" gives "Left Trigger"
// and a length of 12.
static void
append_word(char *buffer, size_t size, size_t *length, const char *word)
{
	if (*length > 0 && *length + 1 < size) {
		buffer[(*length)++] = ' ';
		buffer[*length] = '\0';
	}
	int n = snprintf(buffer + *length, size - *length, "%s", word);
	if (n > 0) {
		*length += (size_t)n < size - *length ? (size_t)n : size - *length - 1;
	}
}

XrResult
oxr_action_get_input_source_localized_name(struct oxr_logger *log,
                                           struct oxr_session *sess,
                                           const XrInputSourceLocalizedNameGetInfo *getInfo,
                                           uint32_t bufferCapacityInput,
                                           uint32_t *bufferCountOutput,
                                           char *buffer)
{
	struct oxr_instance *inst = sess->sys->inst;
	enum oxr_subaction_path_type type = OXR_SUB_ACTION_PATH_NONE;
	// The source path must begin with a known top-level user path.
	if (!oxr_subaction_type_from_path(log, inst, getInfo->sourcePath, &type)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(getInfo->sourcePath) doesn't start with a valid subaction_path");
	}
	// The profile used is the one currently bound to that top-level path.
	XrPath current = XR_NULL_PATH;
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: current = sess->actions.head; break;
	case OXR_SUB_ACTION_PATH_LEFT: current = sess->actions.left; break;
	case OXR_SUB_ACTION_PATH_RIGHT: current = sess->actions.right; break;
	case OXR_SUB_ACTION_PATH_GAMEPAD: current = sess->actions.gamepad; break;
	case OXR_SUB_ACTION_PATH_EYES: current = sess->actions.eyes; break;
	default: break;
	}
	if (current == XR_NULL_PATH) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(getInfo->sourcePath) no interaction profile bound to subaction path");
	}
	struct oxr_binding_profile *profile = oxr_session_find_binding_profile(sess, current);
	if (profile == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "no interaction profile found");
	}

	char text[1024] = "";
	size_t length = 0;
	if ((getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT) != 0) {
		// The table is indexed directly by the type value, so its order must follow the enum.
		static const char *words[6] = {"", "Head", "Left", "Right", "Gamepad", "Eyes"};
		append_word(text, sizeof(text), &length, words[type]);
	}
	if ((getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT) != 0) {
		append_word(text, sizeof(text), &length, profile->localized_name != NULL ? profile->localized_name : "");
	}
	if ((getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT) != 0) {
		const char *component = NULL;
		// The component name comes from the first binding listing the exact source path.
		for (size_t i = 0; i < profile->binding_count && component == NULL; i++) {
			uint32_t index = 0;
			if (binding_lists(&profile->bindings[i], getInfo->sourcePath, &index)) {
				component = profile->bindings[i].localized_name;
			}
		}
		// A path that no binding of the profile lists has no component
		// name; the word is left out rather than made up.
		if (component != NULL) {
			append_word(text, sizeof(text), &length, component);
		}
	}

	if (bufferCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "bufferCountOutput");
	}
	*bufferCountOutput = (uint32_t)length + 1;
	if (bufferCapacityInput == 0) {
		return binding_session_success(sess);
	}
	// The capacity must hold the text and its terminator. Zero capacity, handled above, is the
	// size query.
	if (bufferCapacityInput < length + 1) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "bufferCapacityInput");
	}
	memcpy(buffer, text, length + 1);
	return binding_session_success(sess);
}
