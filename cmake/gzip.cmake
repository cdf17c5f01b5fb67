# dizscan_gzip(<target> <file>)
#
# Compresses <file> (a file of the build tree) at build time into <file>.gz
# with "gzip -9n": best compression and no name or time stamp in the header,
# so the same input always gives the same bytes, as Debian wants for man
# pages and changelogs. <target> is built by default.
find_program(DIZSCAN_GZIP gzip REQUIRED)

function(dizscan_gzip target file)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${CMAKE_COMMAND} -DGZIP=${DIZSCAN_GZIP} -DIN=${file} -DOUT=${file}.gz
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    COMMENT "Compressing ${file}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
endfunction()
