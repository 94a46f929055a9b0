# Installing and packaging the shipped program: `cmake --install` puts the program and its
# manual page in the usual places (GNUInstallDirs); `cpack -G DEB` builds a Debian package
# whose dependencies are worked out from the shared libraries the program links.
include(GNUInstallDirs)

# Installing and packaging take what is built already: `cmake --install` and cpack would
# otherwise first build every test and benchmark (minutes), which the package holds none
# of. Build the program (its manual page comes with it) before either.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tolvane-audio-tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed, reproducibly (no name, no time).
set(TAP_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tolvane-audio-tap.1.gz)
add_custom_command(OUTPUT ${TAP_MAN_PAGE}
                   COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tolvane-audio-tap.1 > ${TAP_MAN_PAGE}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tolvane-audio-tap.1 VERBATIM)
set(TAP_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${TAP_CHANGELOG}
                   COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${TAP_CHANGELOG}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(tap_package_files ALL DEPENDS ${TAP_MAN_PAGE} ${TAP_CHANGELOG})
# Whoever builds just the program gets what `cmake --install` puts beside it.
add_dependencies(tolvane-audio-tap tap_package_files)
install(FILES ${TAP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documentation folder is named after the package, not after the CMake project.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${TAP_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvane-audio-tap)

set(CPACK_PACKAGE_NAME tolvane-audio-tap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream the sound every application plays as 16 kHz mono PCM")
set(CPACK_PACKAGE_DESCRIPTION
    "A small command-line program that taps the computer's system audio, the\n\
sound every application plays, and writes it to standard output as raw\n\
16 kHz mono signed 16-bit little-endian PCM, with status lines on standard\n\
error and fixed exit statuses. A desktop meeting application starts it as a\n\
child process and feeds the audio to speech recognition. On Linux it records\n\
every output device of the sound server (PulseAudio, or PipeWire's pulse\n\
server), each application heard once.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvane.org/")
include(CPack)
