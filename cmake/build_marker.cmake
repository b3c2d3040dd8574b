# Writes build_marker.h with the checkout's 40-digit revision (40 zeros outside a git checkout).
# The file is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  set(rev "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time; do not edit.
#pragma once
#define TOVRA_SOURCE_REV \"${rev}\"
#define TOVRA_BUILD_MARKER \"TOVRA_BRIDGE_SOURCE_REV=${rev}\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
