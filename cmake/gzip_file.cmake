# cmake -DGZIP=gzip -DIN=file -DOUT=file.gz -P gzip_file.cmake
#
# Writes IN compressed with "gzip -9n" to OUT. The result goes to a
# temporary name first, so a failed run leaves no OUT that looks up to date.
execute_process(
  COMMAND "${GZIP}" -9nc "${IN}"
  OUTPUT_FILE "${OUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${GZIP} -9nc ${IN} failed: ${status}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
