# The extractor paths compiled into dizscan.
#
# dizscan runs as root, so it never looks its extractors up in PATH: their
# paths are fixed at configure time. Each is a cache variable that the
# builder may set; left empty (its default) it is found anew at every
# configure, so a build directory follows an extractor installed or removed
# later, and no stale result is kept in the cache.

# dizscan_default_extractor(<out> <name> <prefix> <dir>...)
#
# Sets <out> to the first <dir>/<name> that is an executable program. When
# there is none, to /usr/bin/<name> if <prefix> (the install prefix) is /usr,
# as for a distribution package (a trailing slash does not count), and to
# /usr/local/bin/<name> otherwise.
function(dizscan_default_extractor out name prefix)
  unset(dizscan_found)
  # Only the given directories: not the builder's PATH (a ~/bin there must
  # not end up in a tool run as root), and not below a cross-compiling root.
  find_program(dizscan_found NAMES ${name} PATHS ${ARGN}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  if(dizscan_found)
    set(${out} "${dizscan_found}" PARENT_SCOPE)
  elseif(prefix STREQUAL "/usr")
    set(${out} "/usr/bin/${name}" PARENT_SCOPE)
  else()
    set(${out} "/usr/local/bin/${name}" PARENT_SCOPE)
  endif()
endfunction()

# dizscan_extractor(<var> <name> <doc>)
#
# Declares the cache variable <var> and sets the ordinary variable of the
# same name, which configure_file and the rest of the build see, to the path
# compiled in: the cached value when the builder gave one, else the default
# found in /usr/bin, /bin and /usr/local/bin. Configure prints the path, and
# says when it was set or names no file here.
function(dizscan_extractor var name doc)
  set(${var} "" CACHE STRING "${doc} (empty: found at configure)")
  if("${${var}}" STREQUAL "")
    dizscan_default_extractor(path ${name} "${CMAKE_INSTALL_PREFIX}" /usr/bin /bin /usr/local/bin)
    set(notes "")
  else()
    set(path "${${var}}")
    set(notes "as set")
  endif()
  if(NOT EXISTS "${path}")
    list(APPEND notes "no such file on this machine")
  endif()
  if(notes)
    list(JOIN notes "; " notes)
    set(notes " (${notes})")
  endif()
  message(STATUS "${var}: ${path}${notes}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
