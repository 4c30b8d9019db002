# Checks the built plug-in as a host sees the file: exactly one exported symbol,
# no C++ runtime among its needed libraries, and on ARM the hard-float ABI.
# Run with -DPLUGIN=... -DNM=... -DREADELF=... -DARM=ON|OFF [-DSYMBOL=lv2_descriptor]
if(NOT SYMBOL)
  set(SYMBOL VSTPluginMain)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL SYMBOL)
  message(FATAL_ERROR "exported symbols are '${names}', expected only ${SYMBOL}")
endif()

execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "libstdc\\+\\+|libgcc_s")
  message(FATAL_ERROR "the plug-in needs a shared C++ runtime:\n${dynamic}")
endif()

if(ARM)
  execute_process(COMMAND ${READELF} -A ${PLUGIN} OUTPUT_VARIABLE attributes)
  if(NOT attributes MATCHES "Tag_ABI_VFP_args: VFP registers")
    message(FATAL_ERROR "the ARM plug-in does not use the hard-float argument ABI:\n${attributes}")
  endif()
endif()
message(STATUS "${PLUGIN}: exports only ${SYMBOL}, static C++ runtime")
