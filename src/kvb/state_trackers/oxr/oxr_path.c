// The path store: interning, lookup and the instance's path table.
#include "oxr_path.h"
#include "oxr_api_funcs.h"
#include "oxr_handle.h"
#include "oxr_objects.h"
#include "oxr_verify.h"

#include "u_hashset.h"

#include <stdlib.h>
#include <string.h>

#define PATH_TABLE_STEP 64

// One allocation per distinct string.
struct oxr_path
{
	uint64_t debug;
	XrPath id;
	// Must be last: the text follows it.
	struct u_hashset_item item;
};

static uint64_t
fnv1a_64(const char *str, size_t length)
{
	uint64_t hash = 0xcbf29ce484222325ULL;
	for (size_t i = 0; i < length; ++i) {
		hash ^= (uint8_t)str[i];
		hash *= 0x100000001b3ULL;
	}
	return hash;
}

static struct oxr_path *
path_from_item(struct u_hashset_item *item)
{
	return (struct oxr_path *)((char *)item - offsetof(struct oxr_path, item));
}

XrResult
oxr_path_init(struct oxr_logger *log, struct oxr_instance *inst)
{
	if (os_rwlock_init(&inst->path_lock) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create the path store lock");
	}
	inst->path_lock_ready = true;
	if (u_hashset_create(&inst->path_store) != 0 || inst->path_store == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create hashset");
	}
	inst->path_array = (struct oxr_path **)calloc(PATH_TABLE_STEP, sizeof(struct oxr_path *));
	if (inst->path_array == NULL) {
		u_hashset_destroy(&inst->path_store);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to allocate the path table");
	}
	inst->path_array_length = PATH_TABLE_STEP;
	inst->path_num = 1;
	return XR_SUCCESS;
}

// The id of an interned string, or XR_NULL_PATH. Caller holds the lock.
static XrPath
find_locked(struct oxr_instance *inst, const char *str, size_t length)
{
	struct u_hashset_item *found = NULL;
	if (u_hashset_find_str(inst->path_store, str, length, &found) == 0) {
		return path_from_item(found)->id;
	}
	return XR_NULL_PATH;
}

// Adds a new string. Caller holds the lock exclusively.
static XrResult
insert_locked(struct oxr_logger *log, struct oxr_instance *inst, const char *str, size_t length, XrPath *out_path)
{
	// Grow first, so that a failure leaves the store as it was.
	if (inst->path_num >= inst->path_array_length) {
		size_t new_length = inst->path_array_length + PATH_TABLE_STEP;
		struct oxr_path **grown =
		    (struct oxr_path **)realloc(inst->path_array, new_length * sizeof(struct oxr_path *));
		if (grown == NULL) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to grow the path table");
		}
		memset(grown + inst->path_array_length, 0, PATH_TABLE_STEP * sizeof(struct oxr_path *));
		inst->path_array = grown;
		inst->path_array_length = new_length;
	}

	struct oxr_path *path = (struct oxr_path *)calloc(1, sizeof(struct oxr_path) + length + 1);
	if (path == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to allocate path");
	}
	path->debug = OXR_XR_DEBUG_PATH;
	path->item.hash = fnv1a_64(str, length);
	path->item.length = length;
	memcpy(path->item.text, str, length);
	path->item.text[length] = '\0';

	if (u_hashset_add_item(inst->path_store, &path->item) != 0) {
		free(path);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to insert item");
	}

	path->id = inst->path_num++;
	inst->path_array[path->id] = path;
	*out_path = path->id;
	return XR_SUCCESS;
}

XrResult
oxr_path_intern(struct oxr_logger *log, struct oxr_instance *inst, const char *str, size_t length, XrPath *out_path)
{
	// Most strings are already known: a shared lock is enough for them.
	os_rwlock_read_lock(&inst->path_lock);
	XrPath id = find_locked(inst, str, length);
	os_rwlock_read_unlock(&inst->path_lock);
	if (id != XR_NULL_PATH) {
		*out_path = id;
		return XR_SUCCESS;
	}

	// Another thread may have added it between the two locks: look again.
	os_rwlock_write_lock(&inst->path_lock);
	XrResult ret = XR_SUCCESS;
	id = find_locked(inst, str, length);
	if (id != XR_NULL_PATH) {
		*out_path = id;
	} else {
		ret = insert_locked(log, inst, str, length, out_path);
	}
	os_rwlock_write_unlock(&inst->path_lock);
	return ret;
}

// The record of an issued id, or NULL. Caller holds the lock.
static struct oxr_path *
record_locked(struct oxr_instance *inst, XrPath path)
{
	return path < inst->path_array_length ? inst->path_array[path] : NULL;
}

bool
oxr_path_is_valid(struct oxr_instance *inst, XrPath path)
{
	os_rwlock_read_lock(&inst->path_lock);
	bool valid = record_locked(inst, path) != NULL;
	os_rwlock_read_unlock(&inst->path_lock);
	return valid;
}

XrResult
oxr_path_get_string(
    struct oxr_logger *log, struct oxr_instance *inst, XrPath path, const char **out_str, size_t *out_length)
{
	os_rwlock_read_lock(&inst->path_lock);
	struct oxr_path *record = record_locked(inst, path);
	os_rwlock_read_unlock(&inst->path_lock);
	if (record == NULL) {
		return XR_ERROR_PATH_INVALID;
	}
	// Records never move and live as long as the instance.
	*out_str = record->item.text;
	*out_length = (size_t)record->item.length;
	return XR_SUCCESS;
}

static void
free_path_item(struct u_hashset_item *item, void *priv)
{
	free(path_from_item(item));
}

void
oxr_path_destroy(struct oxr_logger *log, struct oxr_instance *inst)
{
	free(inst->path_array);
	inst->path_array = NULL;
	inst->path_array_length = 0;
	inst->path_num = 0;
	if (inst->path_store != NULL) {
		u_hashset_clear_with_callback(inst->path_store, free_path_item, NULL);
		u_hashset_destroy(&inst->path_store);
	}
	if (inst->path_lock_ready) {
		os_rwlock_destroy(&inst->path_lock);
		inst->path_lock_ready = false;
	}
}
