# One CMake function per kind of target. A source that a call names and
# that is not there stops the configure step with a message naming it: a
# renamed or lost file never builds green without its target.

# Search paths in the build are $ORIGIN-relative, as installed ones are: the
# build folder works moved, and no binary holds the build's own path.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# kv_require_sources(WHAT SOURCE...): every source exists, relative to the
# calling CMakeLists.txt; otherwise a fatal error naming WHAT and the file.
function(kv_require_sources what)
  foreach(src ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "kv: ${what}: source ${CMAKE_CURRENT_SOURCE_DIR}/${src} is missing")
    endif()
  endforeach()
endfunction()

# kv_add_plugin(TARGET CLASSNAME SOURCE [SIGNAL])
# One plug-in: hidden visibility (only main is exported), no contraction of
# multiply-adds, no straight-line vectorizing, output named after the class in the externals folder.
# Control classes link MaxAPI only; SIGNAL classes MaxAudio as well.
function(kv_add_plugin target classname source)
  kv_require_sources("plug-in ${classname}" ${source})
  add_library(${target} MODULE ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host ${PROJECT_SOURCE_DIR}/common)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fvisibility=hidden
                         -fvisibility-inlines-hidden -Wall -Wextra -Wformat=2)
  # GCC 12's straight-line vectorizer folds a float rounding that a double
  # expression reads back ((double)(float)x taken as x): the bandpass's
  # b2 = a0·(c − 1) came out with the unrounded a0, one ulp off. Every
  # rounding point of a plug-in is part of its output.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-tree-slp-vectorize)
  endif()
  target_link_libraries(${target} PRIVATE MaxAPI)
  if("SIGNAL" IN_LIST ARGN)
    target_link_libraries(${target} PRIVATE MaxAudio)
  endif()
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT KV_SANITIZE)  # the sanitizer runtimes resolve only in the program
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  # The runtime is the folder above, in the build and installed (lib/kv/kv)
  # and in a Pd folder (kv/lib/kv): one search path.
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${classname}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KV_EXTERNALS_DIR}
    INSTALL_RPATH "$ORIGIN/.." BUILD_WITH_INSTALL_RPATH ON)
  set_property(GLOBAL APPEND PROPERTY KV_PLUGINS ${target})
endfunction()

# kv_host_program(TARGET): a program that loads plug-ins. MaxAPI must come
# before the C library in its lookup order, so that a plug-in's "error"
# binds to the host's and not to glibc's error(3).
function(kv_host_program target)
  target_link_libraries(${target} PRIVATE MaxAPI MaxAudio)
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  get_property(plugins GLOBAL PROPERTY KV_PLUGINS)
  if(plugins)
    add_dependencies(${target} ${plugins})
  endif()
endfunction()

# kv_installed_program(TARGET): a program installed to PREFIX/bin, finding
# the runtime in PREFIX/lib/kv, as in the build (bin/, lib/kv/). One search
# path for both, so the install never rewrites it: a path rewritten in
# place is padded with ':' in the build, which the loader reads as the
# current folder.
function(kv_installed_program target)
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${KV_INSTALL_RUNTIME_DIR}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# kv_add_test(NAME SOURCE...): one GoogleTest program with the tests'
# shared fixtures (tests/support.cpp), its tests discovered.
function(kv_add_test name)
  kv_require_sources("test ${name}" ${ARGN})
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/tests/support.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main kv_reference kv_testing)
  # the record layouts the tests read (records.h)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common)
  target_compile_options(${name} PRIVATE -ffp-contract=off -Wall -Wextra)
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KV_KVHOST="$<TARGET_FILE:kvhost>")
  add_dependencies(${name} kvhost)
  kv_host_program(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
