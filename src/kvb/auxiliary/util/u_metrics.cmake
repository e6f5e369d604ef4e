# Metrics file records: u_metrics.proto compiled by the nanopb generator at
# build time, plus the nanopb encoder runtime, for hvn_aux's u_metrics.c.
include_guard(GLOBAL)

set(HVN_NANOPB_DIR ${HVN_DEPS_PREFIX}/share/nanopb)
find_program(HVN_PYTHON3 python3 REQUIRED)

set(HVN_METRICS_PROTO ${CMAKE_CURRENT_LIST_DIR}/u_metrics.proto)
set(HVN_METRICS_GEN_DIR ${CMAKE_BINARY_DIR}/generated/metrics)
set(HVN_METRICS_GEN_OUT ${HVN_METRICS_GEN_DIR}/u_metrics.pb.c ${HVN_METRICS_GEN_DIR}/u_metrics.pb.h)

add_custom_command(
  OUTPUT ${HVN_METRICS_GEN_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HVN_METRICS_GEN_DIR}
  COMMAND ${HVN_PYTHON3} ${HVN_NANOPB_DIR}/generator/nanopb_generator.py
          -q -I ${CMAKE_CURRENT_LIST_DIR} -D ${HVN_METRICS_GEN_DIR} ${HVN_METRICS_PROTO}
  DEPENDS ${HVN_METRICS_PROTO}
  COMMENT "Generating the metrics records with nanopb"
  VERBATIM)
add_custom_target(hvn_metrics_proto DEPENDS ${HVN_METRICS_GEN_OUT})

# Third-party and generated code: built without our warning flags.
add_library(hvn_metrics_pb STATIC
  ${HVN_NANOPB_DIR}/pb_encode.c
  ${HVN_NANOPB_DIR}/pb_common.c
  ${HVN_METRICS_GEN_DIR}/u_metrics.pb.c)
target_include_directories(hvn_metrics_pb PUBLIC ${HVN_NANOPB_DIR} ${HVN_METRICS_GEN_DIR})
add_dependencies(hvn_metrics_pb hvn_metrics_proto)

target_link_libraries(hvn_aux PRIVATE hvn_metrics_pb)
target_include_directories(hvn_aux PRIVATE ${HVN_NANOPB_DIR} ${HVN_METRICS_GEN_DIR})
add_dependencies(hvn_aux hvn_metrics_proto)
