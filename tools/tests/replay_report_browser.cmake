# report.html in a real browser: headless Chromium renders the page of the
# example's replay without a console message (the page runs no script and
# loads nothing, so any message is a fault: a blocked load, a parse error),
# its DOM holds the timeline chart with a bar for every verdict that
# occurred, and a screenshot shows the chart's bars in their colours.
# Skipped (a line "SKIP: ...") only when Chromium cannot start here.
#   cmake -DVOK=... -DCHROMIUM=... -DPYTHON=... -DEXAMPLE=... -DWORK=... -P replay_report_browser.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/replay_of_example.cmake)
set(out ${WORK}/out)
replay_of_example(${out} summary)
set(page ${out}/report.html)

# Self-contained: nothing that would make a browser fetch anything.
file(READ ${page} html)
foreach(needle "<script" "src=" "href=" "@import" "url(" "http:" "https:" "<link")
  string(FIND "${html}" "${needle}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "report.html holds \"${needle}\": it must load nothing")
  endif()
endforeach()

set(flags --headless --disable-gpu --no-first-run --disable-background-networking
          --disable-component-update --disable-sync)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  list(APPEND flags --no-sandbox)
endif()

# browse(<name> <out-var> <err-var> <rc-var> <flag>...): one run of Chromium
# on the page with a fresh profile.
function(browse name out_var err_var rc_var)
  execute_process(COMMAND ${CHROMIUM} ${flags} --user-data-dir=${WORK}/profile-${name} ${ARGN}
                          file://${page}
    TIMEOUT 90 RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(${out_var} "${stdout}" PARENT_SCOPE)
  set(${err_var} "${stderr}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

set(shot ${WORK}/report.png)
browse(shot stdout log rc --enable-logging=stderr --v=0 --hide-scrollbars --window-size=1000,720
       --screenshot=${shot})
if(NOT rc EQUAL 0 OR NOT EXISTS ${shot})
  string(REGEX REPLACE "\n.*" "" first_line "${log}")
  message("SKIP: chromium cannot start here (${rc}): ${first_line}")
  return()
endif()
string(REGEX MATCHALL "[^\n]*:CONSOLE[^\n]*" console "${log}")
if(console)
  message(FATAL_ERROR "the report page logged to the console:\n${console}")
endif()

# The DOM as rendered: the chart, and a bar for each verdict that occurred.
browse(dom dom log rc --dump-dom)
if(NOT rc EQUAL 0 OR NOT dom MATCHES "<svg id=\"timeline\"")
  message(FATAL_ERROR "chromium --dump-dom shows no timeline chart (${rc}):\n${log}")
endif()
foreach(verdict forwarded tunnel refused)
  string(JSON n GET "${summary}" ${verdict})
  if(n GREATER 0 AND NOT dom MATCHES "<rect class=\"${verdict}\"")
    message(FATAL_ERROR "the timeline has no bar for the ${n} frames ${verdict}")
  endif()
endforeach()
foreach(section "Frames per device" "Connection and bridge entries" "ipcp_not_found" "Warnings"
        "laptop-web-out" "192.168.1.10:40009 &gt; 198.19.5.5:8443")
  string(FIND "${dom}" "${section}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks \"${section}\"")
  endif()
endforeach()

# The screenshot shows the bars: pixels of the forwarded, tunnel and refused colours.
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/png_colours.py ${shot} 2e7d32 1565c0 c62828
  RESULT_VARIABLE rc OUTPUT_VARIABLE counts ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reading the screenshot failed: ${err}")
endif()
string(REGEX MATCH "2e7d32 ([0-9]+)" _ "${counts}")
set(forwarded_pixels ${CMAKE_MATCH_1})
string(REGEX MATCH "1565c0 ([0-9]+)" _ "${counts}")
set(tunnel_pixels ${CMAKE_MATCH_1})
string(REGEX MATCH "c62828 ([0-9]+)" _ "${counts}")
set(refused_pixels ${CMAKE_MATCH_1})
if(forwarded_pixels LESS 2000 OR tunnel_pixels LESS 500 OR refused_pixels LESS 2000)
  message(FATAL_ERROR "the screenshot ${shot} does not show the chart's bars:\n${counts}")
endif()
message(STATUS "screenshot ${shot}: ${counts}")
