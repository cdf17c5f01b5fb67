# cmake -DPROGRAM=FILE -DREADELF=READELF -P check_static.cmake
#
# Fails, and removes FILE so that the next build links it again, when the
# program linked as static names an interpreter (a dynamic loader) in its
# program headers.
execute_process(COMMAND ${READELF} --program-headers --wide ${PROGRAM}
  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "cannot read the program headers of ${PROGRAM}: ${errors}")
endif()
if(headers MATCHES "[\n ]INTERP ")
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${PROGRAM} was to be static but names an interpreter:\n${headers}")
endif()
