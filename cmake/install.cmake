# The installed tree and its Debian package:
#   PREFIX/bin/kvhost                  finds the runtime in ../lib/kv
#   PREFIX/lib/kv/libMaxAPI.so.1, libMaxAudio.so.1, libkvpd.so
#                                      the runtime, private to kv: no .so
#                                      links, nothing in the global folder
#   PREFIX/lib/kv/kv/<class>.so        the plug-ins, under the runtime
#   PREFIX/lib/pd/extra/kv/            the Pd library: kv.pd_linux, the help
#                                      patches, lib -> ../../../kv
#   PREFIX/share/doc/kv/               README.md, docs/, copyright, changelog.gz
#   PREFIX/share/man/man1/kvhost.1.gz  made from docs/kvhost.md (with pandoc)
# The build folder has the same shape (bin/, lib/kv/, lib/kv/kv/, pd/kv/).
# Every file once; everything finds the rest by its own place ($ORIGIN), so
# the tree works moved, and no build path is written into an installed file.
set(KV_VERSION 0.1.0)
set(KV_MAINTAINER "kv developers <kv-devel@users.noreply.example>")
# Where the runtime goes, relative to PREFIX: where it is in the build.
file(RELATIVE_PATH KV_INSTALL_RUNTIME_DIR ${CMAKE_BINARY_DIR} ${KV_LIB_DIR})

# The programs and libraries are installed stripped, unless the build is a
# Debug build or KV_INSTALL_STRIP is OFF; `cmake --install --strip` strips
# in any case. This runs first in every install, whatever the component.
option(KV_INSTALL_STRIP "cmake --install strips what it installs (never in a Debug build)" ON)
install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)
  set(CMAKE_INSTALL_DO_STRIP $<AND:$<BOOL:${KV_INSTALL_STRIP}>,$<NOT:$<CONFIG:Debug>>>)
endif()" ALL_COMPONENTS)

# Source and build folders out of the debug information and __FILE__.
set(KV_INSTALLED_FLAGS
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)

get_property(kv_plugins GLOBAL PROPERTY KV_PLUGINS)
foreach(t MaxAPI MaxAudio ${kv_plugins})
  target_compile_options(${t} PRIVATE ${KV_INSTALLED_FLAGS})
endforeach()
# MaxAudio finds MaxAPI beside it; the search path is the same in the build.
set_target_properties(MaxAudio PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
# libc among the needed libraries of all that link MaxAPI, right after it,
# also where only libm is called (--as-needed would drop it): libraries made
# for this C library, as Debian's checks want, and MaxAPI before libc in
# each one's own lookup order, which RTLD_DEEPBIND follows (Pd with a
# sanitizer build), so that a plug-in's "error" is the host's, not error(3).
target_link_libraries(MaxAPI INTERFACE -Wl,--push-state,--no-as-needed,-lc,--pop-state)

install(TARGETS MaxAPI MaxAudio LIBRARY DESTINATION ${KV_INSTALL_RUNTIME_DIR} NAMELINK_SKIP)
install(TARGETS ${kv_plugins} LIBRARY DESTINATION ${KV_INSTALL_RUNTIME_DIR}/kv)

# The documents keep their layout, so that the README's links work there.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/BENCHMARKS.md ${CMAKE_SOURCE_DIR}/RELIABILITY.md
  DESTINATION share/doc/kv)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION share/doc/kv)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.md DESTINATION share/doc/kv/packaging)

# The package's copyright file, in Debian's machine-readable form, made from
# LICENSE (its copyright line and its terms), and the changelog, whose
# newest entry must be this version.
set(KV_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE kv_license)
if(NOT kv_license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission is hereby granted.*[^\n])\n*$")
  message(FATAL_ERROR "kv: ${CMAKE_SOURCE_DIR}/LICENSE: no 'Copyright (c) ...' line followed by the MIT terms")
endif()
set(KV_COPYRIGHT "${CMAKE_MATCH_1}")
# Each line of the terms indented by one space, an empty line as " .".
string(REGEX REPLACE "\n\n" "\n.\n" KV_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " KV_LICENSE_TEXT " ${KV_LICENSE_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${KV_PACKAGING_DIR}/copyright @ONLY)

file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog kv_changelog_top LIMIT_COUNT 1)
if(NOT kv_changelog_top MATCHES "^kv \\(${KV_VERSION}\\) ")
  message(FATAL_ERROR "kv: packaging/changelog begins with '${kv_changelog_top}', not an entry for kv ${KV_VERSION}")
endif()
add_custom_command(OUTPUT ${KV_PACKAGING_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${KV_PACKAGING_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "kv: changelog.gz")
set(kv_packaging_files ${KV_PACKAGING_DIR}/changelog.gz)
install(FILES ${KV_PACKAGING_DIR}/copyright ${KV_PACKAGING_DIR}/changelog.gz DESTINATION share/doc/kv)

# kvhost(1), made from docs/kvhost.md as it is at build time.
find_program(KV_PANDOC pandoc)
if(KV_PANDOC)
  add_custom_command(OUTPUT ${KV_PACKAGING_DIR}/kvhost.1.gz
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/manpage.sh ${KV_PANDOC} ${CMAKE_SOURCE_DIR}/docs/kvhost.md
            ${KV_VERSION} ${KV_PACKAGING_DIR}/kvhost.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/kvhost.md ${CMAKE_SOURCE_DIR}/packaging/manpage.sh
    COMMENT "kv: manual page kvhost(1)")
  list(APPEND kv_packaging_files ${KV_PACKAGING_DIR}/kvhost.1.gz)
  install(FILES ${KV_PACKAGING_DIR}/kvhost.1.gz DESTINATION share/man/man1)
else()
  message(STATUS "kv: pandoc not found, no manual page kvhost(1) (scripts/setup.sh installs it)")
endif()
add_custom_target(kv_packaging_files ALL DEPENDS ${kv_packaging_files})

set(CPACK_PACKAGE_NAME kv)
set(CPACK_PACKAGE_VERSION ${KV_VERSION})
set(CPACK_PACKAGE_VENDOR "kv developers")
set(CPACK_PACKAGE_CONTACT "${KV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio filters and list generators as plug-ins, with their host")
# The extended description, under the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ten plug-in objects in the style of the Max patching environment, with
the runtime that loads and runs them in place of the patching host: five
signal filters (second-order Butterworth lowpass, highpass, bandpass and
band-reject, and one band of a fourth-order Linkwitz-Riley crossover) and
five list generators (Gaussian, scaled tanh and ramp curves, a waveshaping
table from harmonic amplitudes, and an attack/decay envelope).
.
The kvhost command runs a plug-in over sound files (WAV, FLAC and the
other formats of libsndfile), sends it messages, and draws its responses.
The package also holds a Pure Data library folder, so that the same
plug-ins run as Pd objects after 'pd -lib kv'.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What the installed programs load (kvhost draws through PLplot's svg driver,
# in libplplot17); the Pd library folder wants Pd itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libsndfile1, libmpg123-0, libplplot17, libplplotcxx15")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "puredata-core")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
include(CPack)
