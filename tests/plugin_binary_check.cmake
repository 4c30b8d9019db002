# Checks a built plug-in as a host sees the file: exactly its entry symbols exported, no
# C++ runtime among its needed libraries or symbol versions, nothing newer from the C
# library than the oldest glibc it is meant to load on, the libraries that hold the
# thread and loader calls on that glibc named as needed, and on ARM the hard-float ABI.
# Every problem found is reported, each offending symbol by name.
# Run with -DPLUGIN=... -DNM=... -DREADELF=... -DARM=ON|OFF [-DSYMBOL=lv2_descriptor, or a list]
# [-DGLIBC_FLOOR=2.17]
if(NOT SYMBOL)
  set(SYMBOL VSTPluginMain)
endif()
if(NOT GLIBC_FLOOR)
  set(GLIBC_FLOOR 2.17)
endif()
set(problems "")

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
list(SORT names)
list(SORT SYMBOL)
if(NOT names STREQUAL SYMBOL)
  string(APPEND problems "exported symbols are '${names}', expected only ${SYMBOL}\n")
endif()

# Imported symbols with their versions, as in "expf@GLIBC_2.27 (4)".
execute_process(COMMAND ${READELF} --dyn-syms -W ${PLUGIN} OUTPUT_VARIABLE table
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL " UND [^ \n]+@[A-Z_]+[0-9.]*" imports "${table}")
set(newer "")
set(runtime "")
foreach(import ${imports})
  string(REGEX REPLACE "^ UND " "" import "${import}")
  if(import MATCHES "@(GLIBCXX|CXXABI)_")
    list(APPEND runtime ${import})
  elseif(import MATCHES "@GLIBC_([0-9.]+)$" AND CMAKE_MATCH_1 VERSION_GREATER GLIBC_FLOOR)
    list(APPEND newer ${import})
  endif()
endforeach()
# Version needs without a symbol stop the loader just the same.
execute_process(COMMAND ${READELF} -V -W ${PLUGIN} OUTPUT_VARIABLE versions)
string(REGEX MATCHALL "Name: [A-Z_]+[0-9.]*" needs "${versions}")
foreach(need ${needs})
  string(REGEX REPLACE "^Name: " "" need "${need}")
  if(";${newer};${runtime};" MATCHES "@${need};")
  elseif(need MATCHES "^(GLIBCXX|CXXABI)_")
    list(APPEND runtime "version ${need}")
  elseif(need MATCHES "^GLIBC_([0-9.]+)$" AND CMAKE_MATCH_1 VERSION_GREATER GLIBC_FLOOR)
    list(APPEND newer "version ${need}")
  endif()
endforeach()
list(SORT newer)
list(SORT runtime)
if(newer)
  list(JOIN newer "\n  " newer)
  string(APPEND problems "imports newer than GLIBC_${GLIBC_FLOOR} (bind each to its oldest "
                         "version in src/host/glibc_floor.c):\n  ${newer}\n")
endif()
if(runtime)
  list(JOIN runtime "\n  " runtime)
  string(APPEND problems "imports from a shared C++ runtime:\n  ${runtime}\n")
endif()

execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "libstdc\\+\\+|libgcc_s")
  string(APPEND problems "the plug-in needs a shared C++ runtime:\n${dynamic}\n")
endif()
foreach(library libpthread.so.0 libdl.so.2)
  if(NOT dynamic MATCHES "NEEDED[^\n]*\\[${library}\\]")
    string(APPEND problems "${library} is not a needed library; glibc before 2.34 "
                           "keeps thread or loader calls there\n")
  endif()
endforeach()

if(ARM)
  execute_process(COMMAND ${READELF} -A ${PLUGIN} OUTPUT_VARIABLE attributes)
  if(NOT attributes MATCHES "Tag_ABI_VFP_args: VFP registers")
    string(APPEND problems "the ARM plug-in does not use the hard-float argument ABI:\n${attributes}\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${PLUGIN}:\n${problems}")
endif()
message(STATUS "${PLUGIN}: exports only ${SYMBOL}, static C++ runtime, "
               "nothing newer than GLIBC_${GLIBC_FLOOR}")
