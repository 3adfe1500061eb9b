# The example's committed captures and expected verdicts are what the
# generator writes today, so that they never drift from its code.
#   cmake -DGEN=... -DEXAMPLE=... -DWORK=... -P example_is_current.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${GEN} ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vok-gen-example failed (${rc}): ${err}")
endif()
file(GLOB generated RELATIVE ${WORK} ${WORK}/*)
if(generated STREQUAL "")
  message(FATAL_ERROR "vok-gen-example wrote nothing")
endif()
foreach(name IN LISTS generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name} ${EXAMPLE}/${name}
    RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "examples/home-router/${name} differs from what vok-gen-example writes; "
                        "regenerate it with: cmake --build <build dir> --target gen-example")
  endif()
endforeach()
