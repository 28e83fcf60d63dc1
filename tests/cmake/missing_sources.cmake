# cmake -DKV_ROOT=<source tree> -DWORK=<scratch dir> -P missing_sources.cmake
# Configures two tiny projects that include cmake/kv.cmake, one naming a
# plug-in source and one a test source that is not there; each configure
# must fail with a message naming the target and the file.
foreach(case plugin test)
  set(dir ${WORK}/${case})
  file(REMOVE_RECURSE ${dir})
  if(case STREQUAL "plugin")
    set(call "kv_add_plugin(gone \"kv.gone~\" gone/gone~.cpp SIGNAL)")
    set(expected "kv: plug-in kv.gone~: source ${dir}/src/gone/gone~.cpp is missing")
  else()
    set(call "kv_add_test(gone_test gone_test.cpp)")
    set(expected "kv: test gone_test: source ${dir}/src/gone_test.cpp is missing")
  endif()
  file(WRITE ${dir}/src/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.20)\nproject(missing LANGUAGES NONE)\n"
    "include(${KV_ROOT}/cmake/kv.cmake)\n${call}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir}/src -B ${dir}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${case}: the configure step passed without its source:\n${out}${err}")
  endif()
  string(REPLACE "\n" " " flat "${err}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${case}: no \"${expected}\" in:\n${err}")
  endif()
  message(STATUS "${case}: refused as expected")
endforeach()
