# The command-line conventions of vok: --version names the project's version
# and the commit the tool was built from; `vok help [COMMAND]` prints what
# --help prints; a mistyped option or command gets a "did you mean"; every
# error line starts with "vok" and the command's name; --scenario - reads
# the scenario from standard input.
#   cmake -DVOK=... -DEXAMPLE=... -DSOURCE=... -DWORK=... -P cli_conventions.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(vok out_var err_var rc_var)
  execute_process(COMMAND ${VOK} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

# expect_usage_error(<message part> <prefix> <args>...): exit code 2, every
# line of standard error starting with the prefix, the part among them.
function(expect_usage_error part prefix)
  vok(out err rc ${ARGN})
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "vok ${ARGN}: exit code ${rc}, expected 2\n${err}")
  endif()
  # Semicolons would split a line in a CMake list.
  string(REPLACE ";" "," lines "${err}")
  string(REGEX REPLACE "\n$" "" lines "${lines}")
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${prefix}" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "vok ${ARGN}: an error line does not start with \"${prefix}\": ${line}")
    endif()
  endforeach()
  string(FIND "${err}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "vok ${ARGN}: no \"${part}\" in:\n${err}")
  endif()
endfunction()

vok(version err rc --version)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^vok [0-9]+\\.[0-9]+\\.[0-9]+ \\(git ([0-9a-f]+(-dirty)?|unknown)\\)\n$")
  message(FATAL_ERROR "vok --version (${rc}): ${version}${err}")
endif()
# The commit is one of this checkout's (the tool may be older than HEAD
# when it was not rebuilt since the last commit).
string(REGEX MATCH "git ([0-9a-f]+)" _ "${version}")
set(commit "${CMAKE_MATCH_1}")
execute_process(COMMAND git -c safe.directory=* -C ${SOURCE} rev-parse --git-dir
  RESULT_VARIABLE in_git OUTPUT_QUIET ERROR_QUIET)
if(in_git EQUAL 0)
  execute_process(COMMAND git -c safe.directory=* -C ${SOURCE} cat-file -e "${commit}^{commit}"
    RESULT_VARIABLE known ERROR_QUIET)
  if(commit STREQUAL "" OR NOT known EQUAL 0)
    message(FATAL_ERROR "vok --version names no commit of ${SOURCE}: ${version}")
  endif()
endif()

vok(help err rc help)
foreach(command replay run status help)
  if(NOT help MATCHES "\n  ${command} ")
    message(FATAL_ERROR "vok help does not list ${command}:\n${help}")
  endif()
endforeach()
foreach(command replay run status)
  vok(from_help err rc help ${command})
  vok(from_flag err2 rc2 ${command} --help)
  if(NOT rc EQUAL 0 OR NOT from_help STREQUAL from_flag)
    message(FATAL_ERROR "vok help ${command} (${rc}) differs from vok ${command} --help:\n${from_help}\n---\n${from_flag}")
  endif()
endforeach()

expect_usage_error("unknown command nosuch" "vok help: " help nosuch)
expect_usage_error("unknown option --jsn (did you mean --json?)" "vok replay: " replay --jsn)
expect_usage_error("unknown option --scenaro (did you mean --scenario?)" "vok replay: " replay --scenaro x.json)
expect_usage_error("unknown option --scen (did you mean --scenario?)" "vok replay: " replay --scen x.json)
expect_usage_error("unknown option -v (did you mean --version?)" "vok: " -v)
expect_usage_error("unknown command replya (did you mean replay?)" "vok: " replya)
expect_usage_error("unknown option --verison (did you mean --version?)" "vok: " --verison)
expect_usage_error("unknown device \"eth9\"" "vok replay: " replay --in eth9=x.pcap)

# A refused scenario: the problem lines too carry the command's name.
file(WRITE ${WORK}/bad.json "{\"clients\": [], \"devces\": []}")
expect_usage_error("bad.json: $.devces: unknown key \"devces\" (did you mean \"devices\"?)" "vok replay: "
  replay --scenario ${WORK}/bad.json)

# The scenario on standard input, its captures taken from the current directory.
execute_process(COMMAND ${VOK} replay --scenario - --json
  INPUT_FILE ${EXAMPLE}/scenario.json WORKING_DIRECTORY ${EXAMPLE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE summary ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vok replay --scenario - (${rc}): ${err}")
endif()
string(JSON frames GET "${summary}" frames_in)
string(JSON origin GET "${summary}" file)
if(NOT frames EQUAL 29 OR NOT origin STREQUAL "(standard input)")
  message(FATAL_ERROR "vok replay --scenario -: ${frames} frames from ${origin}")
endif()

# A summary that cannot be written (a full disk) is a failed run, not a success.
if(EXISTS /dev/full)
  execute_process(COMMAND ${VOK} replay --json OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "^vok replay: standard output: cannot write the summary")
    message(FATAL_ERROR "vok replay --json > /dev/full: exit code ${rc}, expected 1:\n${err}")
  endif()
endif()
