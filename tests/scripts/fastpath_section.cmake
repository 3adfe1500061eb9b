# Every per-frame function must lie in the code section .text.fastpath.
#
# Included by tests/CMakeLists.txt, this file registers the CTest test
# "fastpath_section"; run by that test (cmake -P), it reads the symbol table
# of the built core library with the objdump of the target's toolchain and
# fails when one of the functions below is missing or defined in another
# section.  Without an objdump for the target the test is skipped.

set(fastpath_functions
  forward
  forward_other_frame
  forward_classified
  forward_without_instance
  resume_after_enable
  resume_vlan_step
  refuse
  vok_nat_action
  vok_stamp
  vok_dev_xmit
  vlan_egress
  ipc_lkup
  brc_lkup
  dev_vlan_lkup
  vok_pppox_rcv_classify
  vok_pppox_xmit
  vok_pppox_forward
  vok_pppoe_xmit
  vok_l2tp_xmit
  vok_pptp_xmit
  xmit_release
  xmit_drop
  vok_pptp_rcv_classify
  _rcv_classify
  _xmit_validate
  _xmit_encapsulate
  vok_l2tp_assoc_tunnel
  _vok_init_pppol2tp_tunnel
  _vok_l2tp_bind_tunnel
)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME fastpath_section
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:vok_core>
            -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(fastpath_section PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
  return()
endif()

if(NOT OBJDUMP OR NOT EXISTS "${OBJDUMP}")
  message("SKIP: no objdump for the target toolchain (\"${OBJDUMP}\")")
  return()
endif()

execute_process(COMMAND "${OBJDUMP}" -t -C "${LIBRARY}"
  OUTPUT_VARIABLE table ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -t -C ${LIBRARY} failed: ${errors}")
endif()

# Demangled C++ names carry brackets ("[clone .isra.0]") and may carry
# semicolons, which CMake lists treat specially.
string(REPLACE "[" "<" table "${table}")
string(REPLACE "]" ">" table "${table}")
string(REPLACE ";" "," table "${table}")

set(failures "")
foreach(fn IN LISTS fastpath_functions)
  # Definitions only (flag F), by the demangled name with or without its
  # namespace and parameter list.
  string(REGEX MATCHALL "[^\n]* F [^\n]*[ \t:]${fn}(\\([^\n]*)?\n" definitions "${table}\n")
  if(NOT definitions)
    string(APPEND failures "  ${fn}: no definition in ${LIBRARY}\n")
    continue()
  endif()
  foreach(line IN LISTS definitions)
    if(NOT line MATCHES "[ \t]\\.text\\.fastpath[ \t]")
      string(STRIP "${line}" line)
      string(APPEND failures "  ${fn} lies outside .text.fastpath: ${line}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "per-frame functions outside the fast-path section:\n${failures}")
endif()
list(LENGTH fastpath_functions count)
message(STATUS "all ${count} per-frame functions lie in .text.fastpath")
