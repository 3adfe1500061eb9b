# Helpers of the tool's script checks.

# run_checked(<out-var> <command>...): the command's standard output, or a
# fatal error with its exit code and standard error.
function(run_checked out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# replay_of_example(<out-dir> <summary-var>): a fresh ${WORK}, the home-router
# example replayed into <out-dir>, and its JSON summary.
function(replay_of_example out summary_var)
  file(REMOVE_RECURSE ${WORK})
  run_checked(summary ${VOK} replay --scenario ${EXAMPLE}/scenario.json --out ${out} --json)
  set(${summary_var} "${summary}" PARENT_SCOPE)
endfunction()
