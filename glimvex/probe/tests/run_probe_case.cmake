# Runs check_kelvra_pq.exe in a folder of its own, laid out for one case,
# and checks its exit code and output. Arguments (-D):
#   EMULATOR     the Wine runner
#   EXE SDL3     the probe and SDL3.dll
#   FOLDER       the case's folder (made afresh)
#   ADAPTER      the adapter module to place beside the probe as
#                glimvex_kelvra_pq.dll (empty: none)
#   RUNTIME      PQ_RUNTIME_PATH for the probe (a Unix path, given to Wine
#                as Z:...; empty: an empty folder, i.e. no SDK); a runtime
#                folder is the SDK stand-in's, whose display service
#                (hvn_pq_standin.exe serve) runs the probe while it serves
#   ARGS         the probe's arguments (a list)
#   CODE         the expected exit code
#   OUT ERR      regular expressions, separated by &&, that standard output
#                / error must each match
string(REPLACE "&&" ";" OUT "${OUT}")
string(REPLACE "&&" ";" ERR "${ERR}")
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER} ${FOLDER}/no_sdk)
file(COPY ${EXE} ${SDL3} DESTINATION ${FOLDER})
if(ADAPTER)
  file(COPY_FILE ${ADAPTER} ${FOLDER}/glimvex_kelvra_pq.dll)
endif()
if(NOT RUNTIME)
  set(RUNTIME ${FOLDER}/no_sdk)
endif()
set(ENV{PQ_RUNTIME_PATH} "Z:${RUNTIME}/KelvraPQ_runtime.dll")
get_filename_component(name ${EXE} NAME)
set(command ${EMULATOR} ${FOLDER}/${name} ${ARGS})
if(NOT RUNTIME STREQUAL "${FOLDER}/no_sdk")
  set(command ${EMULATOR} ${RUNTIME}/hvn_pq_standin.exe serve --lifetime-ms 230000 -- Z:${FOLDER}/${name} ${ARGS})
endif()
execute_process(COMMAND ${command}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
message("exit code: ${rc}\n--- stdout\n${out}--- stderr (last 3000 bytes)")
string(LENGTH "${err}" n)
if(n GREATER 3000)
  math(EXPR start "${n} - 3000")
  string(SUBSTRING "${err}" ${start} 3000 err_tail)
else()
  set(err_tail "${err}")
endif()
message("${err_tail}")
if(NOT "${rc}" STREQUAL "${CODE}")
  message(FATAL_ERROR "expected exit code ${CODE}, got ${rc}")
endif()
foreach(re IN LISTS OUT)
  if(NOT out MATCHES "${re}")
    message(FATAL_ERROR "standard output does not match: ${re}")
  endif()
endforeach()
foreach(re IN LISTS ERR)
  if(NOT err MATCHES "${re}")
    message(FATAL_ERROR "standard error does not match: ${re}")
  endif()
endforeach()
file(REMOVE_RECURSE ${FOLDER})
