# The installed tree and its Debian package:
#   PREFIX/bin/kvhost
#   PREFIX/lib/libMaxAPI.so.1, libMaxAudio.so.1 (and their links)
#   PREFIX/lib/kv/<class>.so
#   PREFIX/lib/pd/extra/kv/ (the Pd library folder)
#   PREFIX/share/doc/kv/ (README.md, docs/)
# Everything finds the rest by its own place ($ORIGIN); no build path is
# written into an installed file.
set(KV_VERSION 0.1.0)

# Source and build folders out of the debug information and __FILE__.
set(KV_INSTALLED_FLAGS
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)

get_property(kv_plugins GLOBAL PROPERTY KV_PLUGINS)
foreach(t MaxAPI MaxAudio ${kv_plugins})
  target_compile_options(${t} PRIVATE ${KV_INSTALLED_FLAGS})
endforeach()
set_target_properties(MaxAPI MaxAudio PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS MaxAPI MaxAudio LIBRARY DESTINATION lib)
install(TARGETS ${kv_plugins} LIBRARY DESTINATION lib/kv)
# The documents keep their layout, so that the README's links work there.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/BENCHMARKS.md ${CMAKE_SOURCE_DIR}/RELIABILITY.md
  DESTINATION share/doc/kv)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION share/doc/kv)

set(CPACK_PACKAGE_NAME kv)
set(CPACK_PACKAGE_VERSION ${KV_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kv plug-ins, their host runtime and the kvhost command")
set(CPACK_PACKAGE_CONTACT "kv developers <kv@localhost>")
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
