# Runs tools/netsim/plot.gp on run.csv (a small synthetic run: 3 clients, 3 s at 30 Hz, 5% of
# fragments lost, a blackout from 1.0 s to 1.5 s) and checks that it writes the four charts as
# PNG files without a warning; that a CSV lacking a column fails instead of drawing empty
# charts; and that a call without arguments is a usage error.
#   cmake -DGNUPLOT=... -DSCRIPT=.../plot.gp -DCSV=.../run.csv -DOUT=<folder> -P check_charts.cmake

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})

execute_process(COMMAND ${GNUPLOT} -c ${SCRIPT} ${CSV} ${OUT}/run 2
  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "plot.gp failed (${status}):\n${output}${errors}")
endif()
foreach(chart bandwidth staleness fragments rtt)
  set(png ${OUT}/run-${chart}.png)
  if(NOT EXISTS ${png})
    message(FATAL_ERROR "no ${png}")
  endif()
  file(READ ${png} signature LIMIT 8 HEX)
  file(SIZE ${png} size)
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR size LESS 2000)
    message(FATAL_ERROR "${png} is not a PNG chart (${signature}, ${size} bytes)")
  endif()
endforeach()

file(READ ${CSV} rows)
string(REPLACE "bytes_down" "bytes_dn" rows "${rows}")
file(WRITE ${OUT}/renamed.csv "${rows}")
execute_process(COMMAND ${GNUPLOT} -c ${SCRIPT} ${OUT}/renamed.csv ${OUT}/renamed
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(status EQUAL 0 OR EXISTS ${OUT}/renamed-bandwidth.png)
  message(FATAL_ERROR "a CSV without bytes_down was charted (${status})")
endif()
if(NOT "${output}${errors}" MATCHES "no column \"bytes_down\"")
  message(FATAL_ERROR "the missing column is not named:\n${output}${errors}")
endif()

execute_process(COMMAND ${GNUPLOT} -c ${SCRIPT}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 2 OR NOT "${output}${errors}" MATCHES "usage:")
  message(FATAL_ERROR "no usage error without arguments (${status}):\n${output}${errors}")
endif()
