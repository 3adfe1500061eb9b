# The table of forwarding counters in docs/fastpath.md is made from the one
# list in include/vok/counters.h (VOK_HIT_COUNTER_LIST).
#
# Included by tests/CMakeLists.txt, this file registers the CTest test
# "counters_doc"; run by that test (cmake -P), it builds the table from the
# list and fails when the document's table (the lines starting with "| "
# under "## The forwarding counters") differs, printing the table to paste.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME counters_doc
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

# The list's lines end in a backslash, which a CMake list would take as an
# escape of its separator: the entries are matched in the whole text.
file(READ ${SOURCE_DIR}/include/vok/counters.h header)
string(REGEX MATCHALL "\n *X\\([a-z0-9_]+, \"[^\"]*\"\\)" entries "${header}")
set(expected "| Position | Name | Counts |\n|---|---|---|\n")
set(position 0)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n *X\\(([a-z0-9_]+), \"([^\"]*)\"\\).*" "| ${position} | `\\1` | \\2 |" row "${entry}")
  string(APPEND expected "${row}\n")
  math(EXPR position "${position} + 1")
endforeach()
if(position EQUAL 0)
  message(FATAL_ERROR "no counters found in include/vok/counters.h")
endif()

file(READ ${SOURCE_DIR}/docs/fastpath.md doc)
string(FIND "${doc}" "\n## The forwarding counters\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "docs/fastpath.md has no section \"## The forwarding counters\"")
endif()
string(SUBSTRING "${doc}" ${at} -1 section)
string(REGEX MATCH "\n(\\|[^\n]*\n)+" table "${section}")
string(SUBSTRING "${table}" 1 -1 table)
if(NOT table STREQUAL expected)
  message(FATAL_ERROR "the counter table of docs/fastpath.md differs from "
                      "include/vok/counters.h; the table made from the list:\n${expected}")
endif()
message(STATUS "docs/fastpath.md lists all ${position} counters in order")
