# tshark's view of the example's replay: every capture in and out decodes
# without a malformed packet and with good IPv4, TCP and UDP checksums, and
# the transmitted frames show the rewrites the scenario asks for: frames to
# the uplink tagged with VLAN 10 and carrying the router's public address
# (inside the L2TP tunnel its PPP address), frames to the LAN untagged and
# addressed to the LAN hosts.
#   cmake -DVOK=... -DTSHARK=... -DEXAMPLE=... -DWORK=... -P replay_tshark.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(out ${WORK}/out)
execute_process(COMMAND ${VOK} replay --scenario ${EXAMPLE}/scenario.json --out ${out}
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vok replay failed (${rc}): ${err}")
endif()

set(checksums -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE)

function(decode file out_var)
  execute_process(COMMAND ${TSHARK} -n -r ${file} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark -r ${file} failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB captures ${EXAMPLE}/*.pcap ${out}/*.pcap)
foreach(file IN LISTS captures)
  decode(${file} text -V ${checksums})
  foreach(fault "Bad]" "incorrect" "Malformed")
    string(FIND "${text}" "${fault}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file}: tshark reports \"${fault}\":\n${text}")
    endif()
  endforeach()
  get_filename_component(name ${file} NAME)
  if(NOT name STREQUAL "slowpath.pcap" AND NOT text MATCHES "Checksum Status: Good")
    message(FATAL_ERROR "${file}: tshark verified no checksum")
  endif()
endforeach()

# fields(<file> <out-var> <field>...): one line per frame, tab separated.
function(fields file out_var)
  set(args -T fields)
  foreach(f IN LISTS ARGN)
    list(APPEND args -e ${f})
  endforeach()
  decode(${file} text ${args})
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

fields(${out}/eth1.pcap uplink vlan.id ip.src l2tp.tunnel)
if(uplink STREQUAL "")
  message(FATAL_ERROR "eth1.pcap is empty")
endif()
foreach(frame IN LISTS uplink)
  if(NOT frame MATCHES "^10\t198\\.18\\.0\\.2(\t|$)" AND NOT frame MATCHES "^10\t198\\.18\\.0\\.2,10\\.8\\.0\\.2\t7$")
    message(FATAL_ERROR "eth1.pcap: a frame is not tagged 10 from 198.18.0.2 (or 10.8.0.2 in tunnel 7): ${frame}")
  endif()
endforeach()
string(FIND "${uplink}" "10.8.0.2" tunnelled)
if(tunnelled EQUAL -1)
  message(FATAL_ERROR "eth1.pcap: no frame went into the L2TP tunnel")
endif()

foreach(dev eth0 wlan0)
  fields(${out}/${dev}.pcap lan vlan.id ip.dst)
  foreach(frame IN LISTS lan)
    if(NOT frame MATCHES "^\t192\\.168\\.1\\.(10|20)$")
      message(FATAL_ERROR "${dev}.pcap: a frame is tagged or not for a LAN host: ${frame}")
    endif()
  endforeach()
endforeach()
