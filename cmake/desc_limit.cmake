# The bound on what dizscan shows of one archive's description.
#
# DIZSCAN_DESC_LIMIT is a number of bytes, or a number with KiB, MiB or GiB
# ("1 MiB", "64KiB"), at most 4 GiB. The build gets it in bytes
# (DIZSCAN_DESC_LIMIT_BYTES) and as the message names it, in the unit it was
# set in (DIZSCAN_DESC_LIMIT_TEXT: "1 MiB", "64 KiB", "4096 bytes").
set(DIZSCAN_DESC_LIMIT "1 MiB" CACHE STRING
    "The most of one archive's description that is shown: bytes, or a number with KiB, MiB or GiB")

if(NOT DIZSCAN_DESC_LIMIT MATCHES "^ *([1-9][0-9]*) *(bytes?|B|KiB|MiB|GiB)? *$")
  message(FATAL_ERROR "DIZSCAN_DESC_LIMIT must be a number of bytes, or a number with KiB, MiB or GiB, "
                      "not \"${DIZSCAN_DESC_LIMIT}\"")
endif()
set(dizscan_count "${CMAKE_MATCH_1}")
set(dizscan_unit "${CMAKE_MATCH_2}")
string(LENGTH "${dizscan_count}" dizscan_digits)
set(dizscan_factor 1)
if(dizscan_unit STREQUAL "KiB")
  set(dizscan_factor 1024)
elseif(dizscan_unit STREQUAL "MiB")
  set(dizscan_factor 1048576)
elseif(dizscan_unit STREQUAL "GiB")
  set(dizscan_factor 1073741824)
endif()
# Ten digits and a count of at most 4 GiB keep the product within 64 bits.
if(dizscan_digits GREATER 10 OR dizscan_count GREATER 4294967296)
  set(DIZSCAN_DESC_LIMIT_BYTES 0)
else()
  math(EXPR DIZSCAN_DESC_LIMIT_BYTES "${dizscan_count} * ${dizscan_factor}")
endif()
if(DIZSCAN_DESC_LIMIT_BYTES LESS 1 OR DIZSCAN_DESC_LIMIT_BYTES GREATER 4294967296)
  message(FATAL_ERROR "DIZSCAN_DESC_LIMIT must be at most 4 GiB, not \"${DIZSCAN_DESC_LIMIT}\"")
endif()
if(dizscan_factor EQUAL 1)
  if(dizscan_count EQUAL 1)
    set(DIZSCAN_DESC_LIMIT_TEXT "1 byte")
  else()
    set(DIZSCAN_DESC_LIMIT_TEXT "${dizscan_count} bytes")
  endif()
else()
  set(DIZSCAN_DESC_LIMIT_TEXT "${dizscan_count} ${dizscan_unit}")
endif()
if(dizscan_factor EQUAL 1)
  message(STATUS "DIZSCAN_DESC_LIMIT: ${DIZSCAN_DESC_LIMIT_TEXT}")
else()
  message(STATUS "DIZSCAN_DESC_LIMIT: ${DIZSCAN_DESC_LIMIT_TEXT} (${DIZSCAN_DESC_LIMIT_BYTES} bytes)")
endif()
