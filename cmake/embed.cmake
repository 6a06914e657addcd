# Turns an asset into C++ data at build time.
#   MODE=module: IN is the XM file; writes module_data.cpp and module_data.h (with its length).
#   MODE=mask:   IN is a text picture of 29 rows of 150 cells, '#' set and '.' clear;
#                writes title_mask.cpp with the 4350 bytes, row 0 at the top.
file(MAKE_DIRECTORY ${OUT_DIR})

if(MODE STREQUAL "module")
  file(READ ${IN} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  file(WRITE ${OUT_DIR}/module_data.h.tmp
"// Generated from assets/ruce.xm at build time.
#pragma once
// Length of module_data in bytes.
constexpr unsigned MODULE_DATA_LEN = ${size};
// The song, in the XM format, as read-only data.
extern const unsigned char module_data[MODULE_DATA_LEN];
")
  file(WRITE ${OUT_DIR}/module_data.cpp.tmp
"// Generated from assets/ruce.xm at build time.
#include \"module_data.h\"
alignas(16) const unsigned char module_data[MODULE_DATA_LEN] = {
${bytes}
};
")
  file(COPY_FILE ${OUT_DIR}/module_data.h.tmp ${OUT_DIR}/module_data.h ONLY_IF_DIFFERENT)
  file(COPY_FILE ${OUT_DIR}/module_data.cpp.tmp ${OUT_DIR}/module_data.cpp ONLY_IF_DIFFERENT)
elseif(MODE STREQUAL "mask")
  set(rows 29)
  set(cols 150)
  file(STRINGS ${IN} lines)
  set(picture "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^;")
      continue()
    endif()
    string(LENGTH "${line}" n)
    if(NOT n EQUAL cols)
      message(FATAL_ERROR "${IN}: a row of ${n} cells, expected ${cols}: ${line}")
    endif()
    if(NOT line MATCHES "^[.#]+$")
      message(FATAL_ERROR "${IN}: only '#' and '.' may draw the mask: ${line}")
    endif()
    list(APPEND picture "${line}")
  endforeach()
  list(LENGTH picture n)
  if(NOT n EQUAL rows)
    message(FATAL_ERROR "${IN}: ${n} rows, expected ${rows}")
  endif()
  set(body "")
  foreach(line IN LISTS picture)
    string(REPLACE "#" "1," line "${line}")
    string(REPLACE "." "0," line "${line}")
    string(APPEND body "${line}\n")
  endforeach()
  file(WRITE ${OUT_DIR}/title_mask.cpp.tmp
"// Generated from assets/title_mask.txt at build time.
#include \"scenes.h\"
const unsigned char title_mask[TITLE_MASK_ROWS * TITLE_MASK_COLS] = {
${body}};
")
  file(COPY_FILE ${OUT_DIR}/title_mask.cpp.tmp ${OUT_DIR}/title_mask.cpp ONLY_IF_DIFFERENT)
else()
  message(FATAL_ERROR "embed.cmake: unknown MODE '${MODE}'")
endif()
