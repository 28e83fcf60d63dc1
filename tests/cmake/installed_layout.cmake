# cmake -DKVHOST=<kvhost> -DLIB_DIR=<build lib/> -DEXTERNALS=<build externals/>
#       -DWORK=<scratch dir> -P installed_layout.cmake
# Lays out PREFIX/lib/libMaxAPI.so.1 with one plug-in in PREFIX/lib/kv/, as
# an install or a Pd bundle does, and runs kvhost on that library with no
# KV_PATH: the class is found beside the library, and a class that is not
# there is refused with the folder searched named.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/lib/kv)
file(GLOB libs ${LIB_DIR}/libMaxAPI.so* ${LIB_DIR}/libMaxAudio.so*)
file(COPY ${libs} DESTINATION ${WORK}/lib)
file(COPY ${EXTERNALS}/kv.flatlow~.so DESTINATION ${WORK}/lib/kv)
set(run ${CMAKE_COMMAND} -E env --unset=KV_PATH LD_LIBRARY_PATH=${WORK}/lib ${KVHOST})

execute_process(COMMAND ${run} info kv.flatlow~ RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "kv.flatlow~ \\(signal class\\)")
  message(FATAL_ERROR "kv.flatlow~ not found in ${WORK}/lib/kv (exit ${rc}):\n${out}${err}")
endif()
execute_process(COMMAND ${run} info kv.bellcurve RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "searched ${WORK}/lib/kv" at)
if(rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "kv.bellcurve: expected a refusal naming ${WORK}/lib/kv (exit ${rc}):\n${out}${err}")
endif()
