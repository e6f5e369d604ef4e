// Binding what the maker's SDK exports under more than one decorated name.
#include "pq_sdk.h"

#include <string.h>
#include <windows.h>

// Tries the creator's decorated export names in column order and returns the first address found,
// or null when module is null or neither resolves; spelling names the error-code type of the
// export found.
void *
pq_sdk_find_creator(void *module, pq_sdk_creator which, const char **spelling)
{
	// Rows indexed by creator: column 0 is the name built with PQ_SDK_RESULT_GLOBAL, column 1 with
	// PQ_SDK_RESULT_SCOPED.
	static const char *const names[][2] = {
	    [PQ_SDK_CREATOR_DX11] = {PQ_SDK_CREATE_DX11_WEAVER_AS(PQ_SDK_RESULT_GLOBAL),
	                             PQ_SDK_CREATE_DX11_WEAVER_AS(PQ_SDK_RESULT_SCOPED)},
	    [PQ_SDK_CREATOR_DX12] = {PQ_SDK_CREATE_DX12_WEAVER_AS(PQ_SDK_RESULT_GLOBAL),
	                             PQ_SDK_CREATE_DX12_WEAVER_AS(PQ_SDK_RESULT_SCOPED)},
	    [PQ_SDK_CREATOR_GL] = {PQ_SDK_CREATE_GL_WEAVER_AS(PQ_SDK_RESULT_GLOBAL),
	                           PQ_SDK_CREATE_GL_WEAVER_AS(PQ_SDK_RESULT_SCOPED)},
	    [PQ_SDK_CREATOR_VULKAN] = {PQ_SDK_CREATE_VULKAN_WEAVER_AS(PQ_SDK_RESULT_GLOBAL),
	                               PQ_SDK_CREATE_VULKAN_WEAVER_AS(PQ_SDK_RESULT_SCOPED)},
	};
	// Parallel to the columns of names.
	static const char *const spellings[2] = {"WeaverErrorCode", "PQ::WeaverErrorCode"};
	for (int i = 0; module != NULL && i < 2; i++) {
		void *fn = (void *)GetProcAddress((HMODULE)module, names[which][i]);
		if (fn != NULL) {
			if (spelling != NULL) {
				*spelling = spellings[i];
			}
			return fn;
		}
	}
	return NULL;
}

bool
pq_sdk_is_server_not_available(const char *decorated_type)
{
	// Microsoft decoration marks a class with .?AV and a struct with .?AU, so both are accepted.
	static const char kClass[] = ".?AVServerNotAvailableException@PQ@@";
	static const char kStruct[] = ".?AUServerNotAvailableException@PQ@@";
	return decorated_type != NULL && (strcmp(decorated_type, kClass) == 0 || strcmp(decorated_type, kStruct) == 0);
}
