# Runs skelvin-netsim with each usage error below and checks that it exits 2 with the message on
# standard error: each names the word it refuses and what would be taken, under the tool's (and
# the subcommand's) name.
#   cmake -DNETSIM=<skelvin-netsim> -DREALTIME=ON|OFF -P check_usage.cmake

set(cases
  "bogus|skelvin-netsim: unknown subcommand 'bogus'"
  "--bogus|skelvin-netsim: unknown option '--bogus'"
  "|skelvin-netsim: a subcommand is required: sim"
  "sim --repair fast|skelvin-netsim sim: --repair: 'fast' is not one of none, parity, nack, both"
  "sim --loss 5|skelvin-netsim sim: --loss: Value 5 not in range"
  "sim --csv /nonexistent/x.csv|skelvin-netsim sim: --csv /nonexistent/x.csv: No such file or directory")
if(REALTIME)
  list(APPEND cases "server --port 70000|skelvin-netsim server: --port: Value 70000 not in range 0 to 65535")
  # What a subcommand's endpoint cannot honour, it does not offer.
  list(APPEND cases "server --ring 3|skelvin-netsim server: it takes no '--ring'"
    "client --connect 127.0.0.1:9 --slice-copies 2|skelvin-netsim client: it takes no '--slice-copies'")
endif()
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} words)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  separate_arguments(parts UNIX_COMMAND "${words}")
  execute_process(COMMAND ${NETSIM} ${parts} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 30)
  string(FIND "${errors}" "${expected}" at)
  if(NOT status EQUAL 2 OR at EQUAL -1)
    message(FATAL_ERROR "skelvin-netsim ${parts}: status ${status}, expected 2 and\n  ${expected}\n"
      "got:\n${errors}${output}")
  endif()
endforeach()
message(STATUS "every usage error named its word")
