# Tampered copies of the home-router scenario are refused before anything
# runs: exit code 2, a message with the file, the JSON path and the fault,
# and no output directory.  Hostile ones too (device names that lead out of
# the output directory, numbers beyond a double, deep nesting, endless
# input), within bounded memory (PRLIMIT, when given, caps the address
# space).  A capture cut in a record gives exit code 3 after the outputs,
# a capture's odd file name does not break verdicts.tsv, and a run refused
# at its outputs leaves the previous run's as they were.
#   cmake -DVOK=... -DEXAMPLE=... -DWORK=... [-DPRLIMIT=...] -P replay_refuses_bad_scenario.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB captures ${EXAMPLE}/*.pcap)
file(COPY ${captures} DESTINATION ${WORK})
file(READ ${EXAMPLE}/scenario.json original)
set(vok ${VOK})
if(PRLIMIT)
  # The reader's memory is a small multiple of a scenario's size.
  set(vok ${PRLIMIT} --as=1073741824 ${VOK})
endif()

# refuse(<name> <text to replace> <replacement> <expected message part>...)
function(refuse name from to)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: \"${from}\" is not in the example any more")
  endif()
  string(REPLACE "${from}" "${to}" tampered "${original}")
  set(file ${WORK}/${name}.json)
  file(WRITE ${file} "${tampered}")
  execute_process(COMMAND ${vok} replay --scenario ${file} --out ${WORK}/${name}-out
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "${name}: exit code ${rc}, expected 2\n${out}${err}")
  endif()
  foreach(part IN LISTS ARGN)
    string(FIND "${err}" "${part}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${name}: the message lacks \"${part}\":\n${err}")
    endif()
  endforeach()
  if(EXISTS ${WORK}/${name}-out)
    message(FATAL_ERROR "${name}: the output directory was created for a refused scenario")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "${name}: a refused scenario printed a summary:\n${out}")
  endif()
endfunction()

refuse(unknown_device "\"txifp\": \"wlan0\"" "\"txifp\": \"wlan9\""
  "${WORK}/unknown_device.json: $.bridge[1].txifp: unknown device \"wlan9\"")
refuse(bad_address "\"sip\": \"192.168.1.20\", \"sp\": 123" "\"sip\": \"192.168.1.256\", \"sp\": 123"
  "${WORK}/bad_address.json: $.connections[4].sip: \"192.168.1.256\" is not an IPv4 address")
refuse(duplicate_connection
  "\"sip\": \"192.168.1.20\", \"sp\": 40002, \"dip\": \"198.19.1.80\", \"dp\": 443"
  "\"sip\": \"192.168.1.10\", \"sp\": 40001, \"dip\": \"198.19.1.80\", \"dp\": 80"
  "${WORK}/duplicate_connection.json: $.connections[6]: duplicate connection: $.connections[0]")
refuse(unknown_key "\"name\": \"home-router\"," "\"name\": \"home-router\", \"colour\": \"blue\","
  "${WORK}/unknown_key.json: $.colour: unknown key \"colour\"")
refuse(missing_capture "\"file\": \"rx-wlan0.pcap\"" "\"file\": \"rx-wlan9.pcap\""
  "${WORK}/missing_capture.json: $.captures[1].file:" "rx-wlan9.pcap")

# Device names become file names in the output directory.  A file left
# at the absolute name by an older run must not count against this one.
file(REMOVE /tmp/vok-x.pcap)
refuse(device_name_absolute "\"eth0\"" "\"/tmp/vok-x\""
  "$.devices[0].name: \"/tmp/vok-x\" is not a device name: it contains '/'; a device name is 1 to 15 bytes")
refuse(device_name_upwards "\"eth0\"" "\"../../../trv\""
  "$.devices[0].name: \"../../../trv\" is not a device name: it contains '/'")
refuse(device_name_dots "\"eth0\"" "\"..\"" "$.devices[0].name: \"..\" is not a device name")
refuse(device_name_with_nul "\"eth0\"" "\"eth\\u00000\"" "$.devices[0].name: \"eth\\u00000\" is not a device name: it contains a NUL")
refuse(device_name_with_tab "\"eth0\"" "\"eth\\t0\"" "$.devices[0].name: \"eth\\t0\" is not a device name: it contains whitespace")
refuse(device_name_with_newline "\"eth0\"" "\"eth\\n0\"" "$.devices[0].name: \"eth\\n0\" is not a device name")
foreach(outside /tmp/vok-x.pcap ${WORK}/../../trv.pcap)
  if(EXISTS ${outside})
    message(FATAL_ERROR "a device name led to ${outside}")
  endif()
endforeach()

# The reader: numbers beyond a double, nesting, size.
set(top "\"name\": \"home-router\",")
refuse(number_beyond_a_double "${top}" "${top} \"x\": 1e400," "$.x: the number 1e400 is too large")
string(REPEAT "7" 5000 digits)
refuse(integer_of_5000_digits "${top}" "${top} \"x\": ${digits},"
  "$.x: the number 777777777777777777777777... (5000 characters) is too large")
foreach(levels 40000 100000)
  string(REPEAT "[" ${levels} open)
  string(REPEAT "]" ${levels} close)
  refuse(nesting_of_${levels}_levels "${top}" "${top} \"x\": ${open}${close},"
    "$.x[0][0][0]" "nested deeper than 64 levels")
endforeach()
execute_process(COMMAND ${vok} replay --scenario /dev/zero --out ${WORK}/zero-out
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^vok replay: /dev/zero: \\$: larger than 16 MiB" OR EXISTS ${WORK}/zero-out)
  message(FATAL_ERROR "--scenario /dev/zero: exit code ${rc}\n${err}")
endif()

# A capture cut in the middle of a record: exit code 3, with the outputs
# of the frames before it and the summary saying so.
file(MAKE_DIRECTORY ${WORK}/cut)
file(COPY ${captures} DESTINATION ${WORK}/cut)
file(WRITE ${WORK}/cut/scenario.json "${original}")
execute_process(COMMAND truncate -s -10 ${WORK}/cut/rx-eth0.pcap RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot cut ${WORK}/cut/rx-eth0.pcap")
endif()
execute_process(COMMAND ${vok} replay --scenario ${WORK}/cut/scenario.json --out ${WORK}/cut/out
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 3 OR NOT out MATCHES "warning: incomplete replay: [^\n]*rx-eth0.pcap: read error after frame"
   OR NOT err MATCHES "incomplete replay" OR NOT EXISTS ${WORK}/cut/out/verdicts.tsv)
  message(FATAL_ERROR "a capture cut in a record: exit code ${rc}\n${out}${err}")
endif()

# A capture's file name is the verdicts' source column: a tab or a newline
# in it is written escaped, so that verdicts.tsv keeps one line per frame.
set(odd "${WORK}/odd\tname\n.pcap")
file(COPY_FILE ${WORK}/rx-eth0.pcap "${odd}")
foreach(run plain odd)
  if(run STREQUAL "plain")
    set(capture ${WORK}/rx-eth0.pcap)
  else()
    set(capture "${odd}")
  endif()
  execute_process(COMMAND ${vok} replay --scenario ${EXAMPLE}/scenario.json --in "eth0=${capture}"
    --out ${WORK}/label-${run} RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(STRINGS ${WORK}/label-${run}/verdicts.tsv lines_${run})
  list(LENGTH lines_${run} n_${run})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a capture named ${capture}: exit code ${rc}\n${err}")
  endif()
endforeach()
file(READ ${WORK}/label-odd/verdicts.tsv odd_verdicts)
string(FIND "${odd_verdicts}" "\todd\\tname\\n.pcap#1\t" at)
if(NOT n_odd EQUAL n_plain OR at EQUAL -1)
  message(FATAL_ERROR "a capture name with a tab and a newline: ${n_odd} lines, expected ${n_plain}\n${odd_verdicts}")
endif()

# Outputs are put in place only by a run that gets to its end: one that
# is refused at its outputs leaves the previous run's untouched.
set(out_dir ${WORK}/again)
execute_process(COMMAND ${vok} replay --scenario ${EXAMPLE}/scenario.json --out ${out_dir}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the first run: exit code ${rc}\n${err}")
endif()
file(READ ${out_dir}/verdicts.tsv before)
file(REMOVE ${out_dir}/log.txt)
file(MAKE_DIRECTORY ${out_dir}/log.txt)
execute_process(COMMAND ${vok} replay --scenario ${EXAMPLE}/scenario.json --out ${out_dir}
  --in eth0=${WORK}/rx-wlan0.pcap RESULT_VARIABLE rc ERROR_VARIABLE err)
file(READ ${out_dir}/verdicts.tsv after)
file(GLOB leftovers ${out_dir}/.*)
if(NOT rc EQUAL 2 OR NOT err MATCHES "log.txt: a directory is in the way" OR NOT after STREQUAL before
   OR leftovers)
  message(FATAL_ERROR "a run refused at its outputs: exit code ${rc}, leftovers ${leftovers}\n${err}")
endif()

# A capture named on the command line for a device the scenario lacks.
execute_process(COMMAND ${VOK} replay --scenario ${EXAMPLE}/scenario.json --in eth9=${WORK}/rx-eth0.pcap
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "--in eth9=.*unknown device \"eth9\"")
  message(FATAL_ERROR "--in with an unknown device: exit code ${rc}\n${err}")
endif()
# An option the tool does not know.
execute_process(COMMAND ${VOK} replay --colour RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "an unknown option: exit code ${rc}\n${err}")
endif()
