# The bundle's Turtle files against the LV2 vocabularies installed on this machine.
# Run with -DBUNDLE=.../Vexlo.lv2
find_program(LV2_VALIDATE lv2_validate)
if(NOT LV2_VALIDATE)
  message(FATAL_ERROR "lv2_validate is missing: install the Debian packages lv2-dev and sordi")
endif()
file(GLOB turtle ${BUNDLE}/*.ttl)
list(LENGTH turtle count)
if(count LESS 3)
  message(FATAL_ERROR "the bundle ${BUNDLE} lacks its Turtle files: ${turtle}")
endif()
execute_process(COMMAND ${LV2_VALIDATE} ${turtle} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR output MATCHES "error:|warning:")
  message(FATAL_ERROR "lv2_validate refuses the bundle:\n${output}")
endif()
message(STATUS "lv2_validate accepts ${turtle}")
