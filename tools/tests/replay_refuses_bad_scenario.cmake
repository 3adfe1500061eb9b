# Tampered copies of the home-router scenario are refused before anything
# runs: exit code 2, a message with the file, the JSON path and the fault,
# and no output directory.
#   cmake -DVOK=... -DEXAMPLE=... -DWORK=... -P replay_refuses_bad_scenario.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB captures ${EXAMPLE}/*.pcap)
file(COPY ${captures} DESTINATION ${WORK})
file(READ ${EXAMPLE}/scenario.json original)

# refuse(<name> <text to replace> <replacement> <expected message part>...)
function(refuse name from to)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: \"${from}\" is not in the example any more")
  endif()
  string(REPLACE "${from}" "${to}" tampered "${original}")
  set(file ${WORK}/${name}.json)
  file(WRITE ${file} "${tampered}")
  execute_process(COMMAND ${VOK} replay --scenario ${file} --out ${WORK}/${name}-out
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
