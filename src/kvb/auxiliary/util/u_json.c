// Typed getters over cJSON nodes.

#include "u_json.h"
#include "u_logging.h"

#include <cjson/cJSON.h>

#include <stdio.h>

// Narrows the double to float, so very large or very precise numbers lose range or digits;
// *out_float stays untouched when false is returned.
bool
u_json_get_float(const cJSON *json, float *out_float)
{
	if (json == NULL || !cJSON_IsNumber(json)) {
		return false;
	}
	*out_float = (float)json->valuedouble;
	return true;
}

bool
u_json_get_string_into_array(const cJSON *json, char *out_str, size_t max_size)
{
	if (json == NULL || !cJSON_IsString(json) || json->valuestring == NULL) {
		return false;
	}

	int ret = snprintf(out_str, max_size, "%s", json->valuestring);
	if (ret < 0) {
		U_LOG_E("Printing string failed: %d", ret);
		return false;
	}
	// snprintf returns the full length it wanted, so a result equal to max_size or above means
	// out_str holds a cut copy.
	if ((size_t)ret >= max_size) {
		U_LOG_E("String size %d is bigger than available %zu", ret, max_size);
		return false;
	}
	return true;
}
