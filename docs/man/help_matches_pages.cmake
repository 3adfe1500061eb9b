# Each manual page documents exactly the options that its command's --help
# lists: every option of `vok [COMMAND] --help` has an entry in the page's
# OPTIONS section, and every entry there is an option of the command.  For
# vok(1) the same holds between the subcommands of `vok --help` and the
# page's COMMANDS section.  The SYNOPSIS names every option but -h and
# --help too.
#   cmake -DVOK=<vok> -DMAN_DIR=<docs/man> -DPAGES=vok|vok-replay|...
#         -DCOMMANDS=|replay|... -P help_matches_pages.cmake
# An entry of a page is a line of the section that starts with the option in
# bold: "*--out* _DIR_", "*-h*, *--help*"; a command entry is "*replay*".
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" pages "${PAGES}")
string(REPLACE "|" ";" commands "${COMMANDS}")

# The lines after the line `heading` up to the next line that matches
# `heading_re` (a page's "# OPTIONS", a --help block's "Subcommands:").
function(lines_under lines heading_re heading out)
  set(inside FALSE)
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${heading_re}")
      set(inside FALSE)
      if(line STREQUAL "${heading}")
        set(inside TRUE)
      endif()
    elseif(inside)
      list(APPEND result "${line}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(page_section file name out)
  file(STRINGS ${file} lines)
  lines_under("${lines}" "^# " "# ${name}" result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The first group of `regex` in each of the lines that match it.
function(first_groups lines regex out)
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${regex}")
      list(APPEND result ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Options defined by the entries of the OPTIONS section.
function(page_options file out)
  page_section(${file} OPTIONS lines)
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\*-")
      string(REGEX MATCHALL "\\*-[-A-Za-z0-9]+\\*" found "${line}")
      foreach(f IN LISTS found)
        string(REPLACE "*" "" f "${f}")
        list(APPEND result ${f})
      endforeach()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Lines of the block of `--help` that starts with the line "HEADING:".
function(help_block help heading out)
  string(REPLACE "\n" ";" lines "${help}")
  lines_under("${lines}" "^[^ ].*:$" "${heading}:" result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Options listed by `--help`: the names at the start of each option line
# ("  -h,--help  ...", "  --in DEV=FILE.pcap ...  ..."), in any block.
function(help_options help out)
  string(REPLACE "\n" ";" lines "${help}")
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  (-[^ ]+)")
      string(REPLACE "," ";" names "${CMAKE_MATCH_1}")
      foreach(n IN LISTS names)
        if(n MATCHES "^(-[-A-Za-z0-9]+)")
          list(APPEND result ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(faults "")
# compare(<what> <page> <from --help> <from the page>)
function(compare what page help_list page_list)
  foreach(item IN LISTS help_list)
    if(NOT item IN_LIST page_list)
      string(APPEND faults "${page}(1): ${what} ${item} is in --help but not in the page\n")
    endif()
  endforeach()
  foreach(item IN LISTS page_list)
    if(NOT item IN_LIST help_list)
      string(APPEND faults "${page}(1): ${what} ${item} is in the page but not in --help\n")
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

foreach(page command IN ZIP_LISTS pages commands)
  set(file ${MAN_DIR}/${page}.1.scd)
  if(NOT EXISTS ${file})
    string(APPEND faults "${page}(1): ${file} is missing\n")
    continue()
  endif()
  execute_process(COMMAND ${VOK} ${command} --help
    RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR help STREQUAL "")
    string(APPEND faults "${page}(1): `vok ${command} --help` failed (${rc}): ${err}\n")
    continue()
  endif()
  help_options("${help}" help_opts)
  page_options(${file} page_opts)
  if(NOT help_opts)
    string(APPEND faults "${page}(1): no option found in `vok ${command} --help`:\n${help}\n")
  endif()
  compare(option ${page} "${help_opts}" "${page_opts}")
  page_section(${file} SYNOPSIS synopsis)
  string(REGEX MATCHALL "\\*-[-A-Za-z0-9]+\\*" in_synopsis "${synopsis}")
  foreach(opt IN LISTS help_opts)
    if(NOT opt MATCHES "^(-h|--help)$" AND NOT "*${opt}*" IN_LIST in_synopsis)
      string(APPEND faults "${page}(1): option ${opt} is in --help but not in the SYNOPSIS\n")
    endif()
  endforeach()

  if(command STREQUAL "")
    help_block("${help}" Subcommands sub_lines)
    first_groups("${sub_lines}" "^  ([a-z][-a-z0-9]*)" help_cmds)
    page_section(${file} COMMANDS cmd_lines)
    first_groups("${cmd_lines}" "^\\*([a-z][-a-z0-9]*)\\*" page_cmds)
    if(NOT help_cmds)
      string(APPEND faults "vok(1): no subcommand found in `vok --help`:\n${help}\n")
    endif()
    compare(command ${page} "${help_cmds}" "${page_cmds}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "The manual pages (docs/man/*.1.scd) and --help differ; "
                      "a new option needs its entry in the page's OPTIONS section:\n${faults}")
endif()
message(STATUS "every option of --help is in its manual page, and the other way round")
