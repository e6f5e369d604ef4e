# cJSON for the JSON readers of hvn_aux.
include_guard(GLOBAL)

find_package(cJSON CONFIG REQUIRED)
target_link_libraries(hvn_aux PUBLIC cjson)
target_include_directories(hvn_aux PUBLIC ${CJSON_INCLUDE_DIRS})
# Linked statically: nothing of cJSON is exported from our DLLs.
target_compile_definitions(hvn_aux PUBLIC CJSON_HIDE_SYMBOLS)
