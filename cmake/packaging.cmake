# The Debian package, made by "cpack -G DEB" in a build directory.
#
# Build it from a Release configuration for the prefix /usr, which points the
# ZIP extractor at the Debian program /usr/bin/unzip:
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
#         -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dizscan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dizscan maintainers <${DIZSCAN_CONTACT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "show the FILE_ID.DIZ description of DMS, LHA, ZIP, RAR and other archives")
set(CPACK_PACKAGE_DESCRIPTION
    "dizscan pulls the FILE_ID.DIZ description out of archives, for people
who run file archives and BBS-style upload areas. It reads DMS archives
(Amiga disk images) itself: it verifies every CRC, shows the description
record and saves it as file_id.diz. It can also test an archive, add a
description to it, or strip its banner records in place. It reads LHA and
LZH archives through liblhasa, finds the FILE_ID.DIZ in any letter case
and checks its CRC. For ZIP archives it relays what unzip prints of the
FILE_ID.DIZ; RAR, 7z, ARJ, CAB, LZX, ARC, ZOO and tar archives, and
self-extractors, it reads through unar, 7-Zip and bsdtar.")
set(CPACK_STRIP_FILES ON)
# A stripped install (the package, or cmake --install --strip) drops the
# toolchain's version notes in .comment too, as Debian's own packaging tools
# do: the program does not use them.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/dizscan\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
# Directories in the package get 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps (package dpkg-dev) over the binary: the
# C library and liblhasa0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "unzip, unar, 7zip, libarchive-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
