# The tshark oracle: the frames that the engine sends into and out of an
# L2TP tunnel (written by the test case TsharkOracle.*) are decoded by
# Wireshark's tshark, which must find the right layers, identifiers,
# addresses and ports, and every checksum good.
#
# Included by tests/CMakeLists.txt, this file adds the test; run with -P, it
# is the test:
#   cmake -DTEST_BIN=<vok_tests_pppox> [-DEMULATOR=qemu-mipsel|-L|<root>]
#         -DPCAP=<file> -P tshark_l2tp.cmake

if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(TARGET vok_tests_pppox)
    string(REPLACE ";" "|" vok_tshark_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    add_test(NAME tshark_l2tp
      COMMAND ${CMAKE_COMMAND}
        -DTEST_BIN=$<TARGET_FILE:vok_tests_pppox>
        "-DEMULATOR=${vok_tshark_emulator}"
        -DPCAP=${CMAKE_CURRENT_BINARY_DIR}/tshark_l2tp.pcap
        -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(tshark_l2tp PROPERTIES TIMEOUT 300)
  endif()
  return()
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE "${PCAP}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VOK_PCAP_OUT=${PCAP}
          ${emulator} ${TEST_BIN} --gtest_filter=TsharkOracle.*
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS "${PCAP}")
  message(FATAL_ERROR "writing the capture failed (${rc}):\n${out}")
endif()

find_program(TSHARK tshark)
if(NOT TSHARK)
  message(FATAL_ERROR "tshark is not installed (Debian package tshark; scripts/setup-deps installs it)")
endif()

set(fields
  frame.number eth.type vlan.etype vlan.priority vlan.id
  ip.checksum.status ip.src ip.dst
  udp.checksum.status udp.srcport udp.dstport
  l2tp.version l2tp.tunnel l2tp.session l2tp.length l2tp.offset ppp.protocol
  tcp.srcport tcp.dstport tcp.checksum.status _ws.malformed)
set(args)
foreach(f IN LISTS fields)
  list(APPEND args -e ${f})
endforeach()
execute_process(
  COMMAND ${TSHARK} -n -r ${PCAP}
          -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE
          -T fields -E separator=| -E occurrence=a -E aggregator=, ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE decoded ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tshark failed (${rc}): ${err}")
endif()

# One line per frame, fields as listed above.  A checksum status of 1 is
# "Good"; where a field holds two values the outer header's comes first.
set(tunnel_ip "1,1|198.18.0.1,198.19.100.1|198.18.0.2,198.19.5.5")
set(expected
  # plain session, untagged
  "1|0x0800||||${tunnel_ip}|1|1701|1701|2|6699|15437|||0x0021|50000|80|1|"
  # through VLAN device 10 with priority 5
  "2|0x8100|0x0800|5|10|${tunnel_ip}|1|1701|1701|2|6699|15437|||0x0021|50000|80|1|"
  # Length field present
  "3|0x0800||||${tunnel_ip}|1|1701|1701|2|6699|15437|62||0x0021|50000|80|1|"
  # a UDP connection in a session with the Offset Size field
  "4|0x0800||||${tunnel_ip}|1,1|1701,50000|1701,45678|2|6699|15437||2|0x0021||||"
  # out of the tunnel: decapsulated and translated back, untagged and tagged
  "5|0x0800||||1|198.19.5.5|198.18.1.10||||||||||80|40000|1|"
  "6|0x8100|0x0800|0|7|1|198.19.5.5|198.18.1.10||||||||||80|40000|1|")

string(REGEX REPLACE "\n$" "" decoded "${decoded}")
string(REPLACE "\n" ";" lines "${decoded}")
list(LENGTH lines n_lines)
list(LENGTH expected n_expected)
set(failures "")
if(NOT n_lines EQUAL n_expected)
  string(APPEND failures "tshark decoded ${n_lines} frames, ${n_expected} expected\n")
endif()
set(i 0)
foreach(want IN LISTS expected)
  if(i LESS n_lines)
    list(GET lines ${i} got)
    if(NOT got STREQUAL want)
      string(APPEND failures "frame ${i}+1:\n  expected ${want}\n  decoded  ${got}\n")
    endif()
  endif()
  math(EXPR i "${i} + 1")
endforeach()
if(failures)
  message(FATAL_ERROR "tshark disagrees with the engine's frames:\n${failures}")
endif()
message(STATUS "tshark decodes all ${n_expected} frames as expected")
