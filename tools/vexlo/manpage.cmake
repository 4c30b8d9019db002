# Writes the man page vexlo.1 from the tool's own help texts, so the two cannot drift apart.
#   cmake -DVEXLO=path/to/vexlo -DVERSION=x.y -DOUTPUT=vexlo.1 [-DEMULATOR=a,b,c] -P manpage.cmake
string(REPLACE "," ";" run "${EMULATOR}")

function(help_text out)
  execute_process(COMMAND ${run} ${VEXLO} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vexlo ${ARGN} failed (${status})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as troff: kept as laid out, with backslashes, minus signs and lines that begin
# with a control character escaped.
function(as_troff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

# The part of a help text before its exit codes (and, for the main help, its examples).
function(strip_tail out text)
  string(REGEX REPLACE "\n(Exit codes|Examples):.*$" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_text(main --help)
string(REGEX MATCH "\nExit codes:\n(.*)$" codes "${main}")
string(REGEX REPLACE "\nExit codes:\n" "" codes "${codes}")
string(REGEX REPLACE "\nExamples:.*$" "" codes "${codes}")
string(REGEX MATCH "\nExamples:\n(.*)\n\nExit codes:" examples "${main}")
set(examples "${CMAKE_MATCH_1}")
if(codes STREQUAL "" OR examples STREQUAL "")
  message(FATAL_ERROR "the main help has no exit codes or no examples")
endif()

# The commands as the main help lists them, each with its own help.
string(REGEX MATCH "\nCommands:\n(.*)\n\nCommon options" listing "${main}")
string(REGEX MATCHALL "\n  [a-z]+ " names "\n${CMAKE_MATCH_1}")
set(commands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(NOT name STREQUAL "help")
    help_text(text help ${name})
    strip_tail(text "${text}")
    as_troff(text "${text}")
    string(APPEND commands ".SS \"vexlo ${name}\"\n${text}")
  endif()
endforeach()

strip_tail(description "${main}")
string(REGEX REPLACE "^Usage: [^\n]*\n+" "" description "${description}")
as_troff(description "${description}")
as_troff(codes "${codes}")
as_troff(examples "${examples}")
file(WRITE "${OUTPUT}.partial" ".TH VEXLO 1 \"\" \"vexlo ${VERSION}\" \"User Commands\"
.SH NAME
vexlo \\- render audio through the Vexlo plug-in, list its modes and presets, check VST 2.4 plug-ins
.SH SYNOPSIS
.B vexlo
.I COMMAND
.RI [ options ]
.SH DESCRIPTION
${description}.SH COMMANDS
${commands}.SH \"EXIT STATUS\"
${codes}.SH EXAMPLES
${examples}.SH \"SEE ALSO\"
.BR sox (1),
.BR lv2ls (1)
")
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
