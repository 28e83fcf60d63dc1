# kv_add_plugin(TARGET CLASSNAME SOURCE [SIGNAL])
# One plug-in: hidden visibility (only main is exported), no contraction of
# multiply-adds, output named after the class in the externals folder.
# Control classes link MaxAPI only; SIGNAL classes MaxAudio as well.
function(kv_add_plugin target classname source)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${source})
    message(STATUS "kv: ${classname} not written yet, skipped")
    return()
  endif()
  add_library(${target} MODULE ${source})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/common)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fvisibility=hidden
                         -fvisibility-inlines-hidden -Wall -Wextra -Wformat=2)
  target_link_libraries(${target} PRIVATE MaxAPI)
  if("SIGNAL" IN_LIST ARGN)
    target_link_libraries(${target} PRIVATE MaxAudio)
  endif()
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT KV_SANITIZE)  # the sanitizer runtimes resolve only in the program
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${classname}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KV_EXTERNALS_DIR}
    BUILD_RPATH "$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN/..")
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
