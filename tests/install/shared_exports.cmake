# libvok.so exports exactly the C interface of the public headers: every
# function and object that include/vok/*.h declares (a declaration left
# outside VOK_API_BEGIN/END would be missing), and nothing else (no C++
# symbol, no private service of the platform model or the engine).
#   cmake -DLIB=<libvok.so> -DNM=<nm> -DCC=<gcc> -DINCLUDE=<include dir>
#         -DWORK=<scratch dir> -P shared_exports.cmake
# The functions are read from the compiler's own list of the declarations
# it saw (gcc -aux-info), the objects from the headers' extern lines.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

file(GLOB headers ${INCLUDE}/vok/*.h)
set(tu "")
set(declared "")
foreach(h IN LISTS headers)
  get_filename_component(name ${h} NAME)
  string(APPEND tu "#include <vok/${name}>\n")
  file(STRINGS ${h} lines REGEX "^extern ")
  foreach(line IN LISTS lines)
    if(line MATCHES "^extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)(\\[[^]]*\\])?;")
      list(APPEND declared ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
file(WRITE ${WORK}/all.c "${tu}")
execute_process(COMMAND ${CC} -std=c11 -I${INCLUDE} -fsyntax-only -aux-info ${WORK}/aux.txt ${WORK}/all.c
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the public headers do not compile as C11:\n${err}")
endif()
file(STRINGS ${WORK}/aux.txt aux)
foreach(line IN LISTS aux)
  if(line MATCHES "/include/vok/[^ ]*:NC \\*/ extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*) \\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES declared)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  RESULT_VARIABLE rc OUTPUT_VARIABLE nm_out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${LIB} failed: ${err}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES " [A-Za-z] ([^ ]+)$")
    string(REGEX REPLACE "@.*" "" sym "${CMAKE_MATCH_1}")
    list(APPEND exported ${sym})
  endif()
endforeach()

set(faults "")
foreach(sym IN LISTS declared)
  if(NOT sym IN_LIST exported)
    string(APPEND faults "  declared in include/vok but not exported (declare it between "
                         "VOK_API_BEGIN and VOK_API_END, vok/api.h): ${sym}\n")
  endif()
endforeach()
foreach(sym IN LISTS exported)
  if(NOT sym IN_LIST declared)
    string(APPEND faults "  exported but not declared in include/vok (a private declaration "
                         "inside VOK_API_BEGIN/END, or cmake/vok.map lets it out): ${sym}\n")
  endif()
endforeach()
list(LENGTH declared n)
if(faults OR n EQUAL 0)
  message(FATAL_ERROR "${LIB} and the public headers differ:\n${faults}")
endif()
message(STATUS "${n} symbols, exported exactly as the public headers declare them")
