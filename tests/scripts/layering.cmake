cmake_policy(SET CMP0057 NEW)
# The core's parts depend on each other in one direction only:
#
#   include/vok <- platform <- net <- tables <- status <- fastpath, pppox <- engine <- tools
#
# with the live backend (src/platform/live) beside the tools, on platform
# and net.  fastpath and pppox reach each other only through the functions
# declared in fastpath/frame_ops.hpp (vok_nat_action, vok_dev_xmit) and
# pppox/dispatch.hpp (the receive classification and the transmit dispatch).
#
# Included by tests/CMakeLists.txt, this file registers the CTest test
# "layering"; run by that test (cmake -P), it reads every include line of
# include/vok and src, and the symbols of the built objects of each part
# (nm), and fails on any include or reference against the direction, naming
# the file and the header or symbol.  The shared frame builder (frames/) may
# include nothing of the core but its protocol constants.

# Which parts each part may use (itself included).
set(uses_vok vok)
set(uses_platform vok platform)
set(uses_net vok platform net)
set(uses_tables vok platform net tables)
set(uses_status vok platform net tables status)
set(uses_fastpath vok platform net tables status fastpath)
set(uses_pppox vok platform net tables status pppox)
set(uses_engine vok platform net tables status fastpath pppox engine)
set(uses_live vok platform net live)
# The frame builder of the tests and tools checks the engine from outside:
# of the core it may use only the protocol constants.
set(uses_frames frames)
# What a part may use of a part it does not build on: headers and functions.
set(declared_headers_fastpath "pppox/dispatch.hpp")
set(declared_headers_pppox "fastpath/frame_ops.hpp")
set(declared_headers_frames "net/protocols.hpp")
set(declared_symbols_fastpath vok_pppox_rcv_classify vok_pppox_xmit)
set(declared_symbols_pppox vok_nat_action vok_dev_xmit)

set(object_parts platform tables status fastpath pppox engine live)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(layering_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DNM=${CMAKE_NM})
  foreach(part IN LISTS object_parts)
    set(target vok_${part})
    if(part STREQUAL "live")
      set(target vok_platform_live)
    endif()
    if(TARGET ${target})
      list(APPEND layering_args "-DOBJECTS_${part}=$<JOIN:$<TARGET_OBJECTS:${target}>,|>")
    endif()
  endforeach()
  add_test(NAME layering COMMAND ${CMAKE_COMMAND} ${layering_args} -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

set(failures "")

# The part a file of the tree belongs to, from its path below the source
# directory; "" for a file outside the core.
function(part_of_path path out)
  if(path MATCHES "^include/vok/")
    set(${out} vok PARENT_SCOPE)
  elseif(path MATCHES "^frames/")
    set(${out} frames PARENT_SCOPE)
  elseif(path MATCHES "^src/platform/live/")
    set(${out} live PARENT_SCOPE)
  elseif(path MATCHES "^src/([a-z]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The part an include names ("tables/conn_cache.hpp"); "outside" for
# anything that is not in the core (the tools' headers).
function(part_of_include name out)
  if(name MATCHES "^vok/")
    set(${out} vok PARENT_SCOPE)
  elseif(name MATCHES "^platform/live/")
    set(${out} live PARENT_SCOPE)
  else()
    set(${out} outside PARENT_SCOPE)
    if(name MATCHES "^([a-z]+)/")
      set(top ${CMAKE_MATCH_1})
      if(DEFINED uses_${top})
        set(${out} ${top} PARENT_SCOPE)
      endif()
    endif()
  endif()
endfunction()

# ---- include lines -------------------------------------------------------

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/include/vok/*.h ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.hpp
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.c ${SOURCE_DIR}/frames/*.hpp ${SOURCE_DIR}/frames/*.cpp)
foreach(path IN LISTS sources)
  part_of_path(${path} from)
  if(NOT from OR NOT DEFINED uses_${from})
    string(APPEND failures "  ${path}: lies in no known part of the core\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" name "${line}")
    part_of_include(${name} to)
    if(to IN_LIST uses_${from} OR name IN_LIST declared_headers_${from})
      continue()
    endif()
    string(APPEND failures "  ${path} (${from}) includes \"${name}\" (${to})\n")
  endforeach()
endforeach()

# ---- symbols of the built objects ----------------------------------------

if(NOT NM OR NOT EXISTS "${NM}")
  message(FATAL_ERROR "no nm for the target toolchain (\"${NM}\")")
endif()
find_program(CXXFILT NAMES c++filt)

# The source file an object was built from:
# .../CMakeFiles/vok_tables.dir/tables/conn_cache.cpp.o -> src/tables/conn_cache.cpp
function(source_of_object object out)
  if(object MATCHES "/CMakeFiles/vok_[a-z_]+\\.dir/(.*)\\.o$")
    string(REPLACE "/./" "/" path "src/${CMAKE_MATCH_1}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${object}" PARENT_SCOPE)
  endif()
endfunction()

function(readable_symbol symbol out)
  set(${out} "${symbol}" PARENT_SCOPE)
  if(CXXFILT)
    execute_process(COMMAND ${CXXFILT} "${symbol}" OUTPUT_VARIABLE name
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND name)
      set(${out} "${name}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Pass one: which part defines each global symbol (strong definitions only;
# weak ones are inline functions, which the include lines account for).
foreach(part IN LISTS object_parts)
  string(REPLACE "|" ";" objects "${OBJECTS_${part}}")
  set(objects_${part} ${objects})
  foreach(object IN LISTS objects)
    execute_process(COMMAND ${NM} -g --defined-only ${object}
                    OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} ${object} failed: ${errors}")
    endif()
    string(REGEX MATCHALL "[^\n]* [TDBRGSC] [^ \n]+" defs "${table}")
    foreach(def IN LISTS defs)
      string(REGEX REPLACE ".* ([^ ]+)$" "\\1" symbol "${def}")
      set("defined_in_${symbol}" ${part})
    endforeach()
  endforeach()
endforeach()

# Pass two: every undefined reference of a part's objects.
foreach(part IN LISTS object_parts)
  foreach(object IN LISTS objects_${part})
    execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
    string(REGEX MATCHALL "U [^ \n]+" refs "${table}")
    foreach(ref IN LISTS refs)
      string(SUBSTRING "${ref}" 2 -1 symbol)
      set(to "${defined_in_${symbol}}")
      if(NOT to OR to IN_LIST uses_${part})
        continue()
      endif()
      readable_symbol(${symbol} name)
      string(REGEX REPLACE "\\(.*" "" bare "${name}")
      string(REGEX REPLACE "^vok::" "" bare "${bare}")
      if(bare IN_LIST declared_symbols_${part})
        continue()
      endif()
      source_of_object(${object} source)
      string(APPEND failures "  ${source} (${part}) calls ${name} (${to})\n")
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "dependencies against the direction of the layers:\n${failures}")
endif()
list(LENGTH sources file_count)
message(STATUS "layering: ${file_count} files and their objects follow the layers")
