# run(STEP COMMAND...) for the cmake -P test scripts: runs the command, ends the script with its
# output when it fails, and leaves what it printed (stdout and stderr together) in `output`.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()
