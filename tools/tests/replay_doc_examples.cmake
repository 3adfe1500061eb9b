# The examples of docs/replay.md work as they stand: every shell block
# marked "<!-- example: run -->" runs with bash (errors and failed pipes
# stop it) from the top of the source tree, with the built vok first on
# PATH and /tmp/hr replaced by a directory of the test's own; a mark
# "<!-- example: run; prints: TEXT -->" also wants TEXT in its output.
# Blocks that need a program this machine lacks (tshark, chromium), or
# that Chromium cannot start here, are skipped one by one.
#   cmake -DVOK=... -DSOURCE=... -DWORK=... -P replay_doc_examples.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home)
get_filename_component(vok_dir ${VOK} DIRECTORY)
file(STRINGS ${SOURCE}/docs/replay.md lines)

# As root, Chromium runs only without its sandbox.
string(CONCAT prelude "set -euo pipefail\nexport PATH='${vok_dir}':\"$PATH\" HOME='${WORK}/home'\n"
       "if [ \"$(id -u)\" = 0 ]; then chromium() { command chromium --no-sandbox \"$@\"; }; fi\n")
set(state outside)
set(n 0)
foreach(line IN LISTS lines)
  if(state STREQUAL "outside" AND line MATCHES "^<!-- example: run(; prints: (.*))? -->$")
    set(state marked)
    set(prints "${CMAKE_MATCH_2}")
  elseif(state STREQUAL "marked")
    if(NOT line STREQUAL "```sh")
      message(FATAL_ERROR "docs/replay.md: an example mark not followed by a ```sh block: ${line}")
    endif()
    set(state inside)
    set(block "")
  elseif(state STREQUAL "inside" AND line STREQUAL "```")
    math(EXPR n "${n} + 1")
    string(REPLACE "/tmp/hr" "${WORK}/hr" block "${block}")
    set(needs "")
    foreach(program tshark chromium)
      if(block MATCHES "(^|\n)${program} ")
        find_program(found_${program} ${program})
        if(NOT found_${program})
          set(needs ${program})
        endif()
      endif()
    endforeach()
    if(needs)
      message(STATUS "example ${n} skipped: no ${needs} here")
    else()
      file(WRITE ${WORK}/example-${n}.sh "${prelude}${block}")
      execute_process(COMMAND bash ${WORK}/example-${n}.sh WORKING_DIRECTORY ${SOURCE}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT rc EQUAL 0 AND block MATCHES "(^|\n)chromium " AND NOT err MATCHES "vok replay:")
        # vok did its part; the browser is what failed (a container
        # without the shared memory Chromium wants, say).
        message(STATUS "example ${n} skipped: chromium cannot start here: ${err}")
        set(state outside)
        continue()
      endif()
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "docs/replay.md example ${n} failed (${rc}):\n${block}\n${out}${err}")
      endif()
      if(NOT prints STREQUAL "")
        string(REPLACE "\\t" "\t" prints "${prints}")
        string(FIND "${out}" "${prints}" at)
        if(at EQUAL -1)
          message(FATAL_ERROR "docs/replay.md example ${n} does not print \"${prints}\":\n${block}\n${out}")
        endif()
      endif()
    endif()
    set(state outside)
  elseif(state STREQUAL "inside")
    string(APPEND block "${line}\n")
  endif()
endforeach()
if(n EQUAL 0)
  message(FATAL_ERROR "docs/replay.md: no marked example found")
endif()
