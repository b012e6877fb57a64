# Runs `skelvin-netsim udp` with the given arguments and checks that every client passed, that
# before the handshake the server sent no address more than it received from it (amplification
# at most 1), and that the summary counts a full update begun for each client; with a flood, also
# that the flood reached the server and that no update went back to it.
# With EXPECT, the output must also match that regular expression.
#   cmake -DNETSIM=<skelvin-netsim> -DCLIENTS=N -DARGS=a,b,... [-DEXPECT=regex] -P check_udp.cmake

string(REPLACE "," ";" ARGS "${ARGS}")
execute_process(COMMAND ${NETSIM} udp --clients ${CLIENTS} ${ARGS} --no-progress
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 90)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "skelvin-netsim udp failed (${status}):\n${output}${errors}")
endif()
if(NOT output MATCHES "\nclients: ${CLIENTS} passed, 0 failed\n$")
  message(FATAL_ERROR "not every client passed:\n${output}")
endif()
if(NOT output MATCHES "before the handshake: ([0-9]+) bytes in, ([0-9]+) bytes out")
  message(FATAL_ERROR "no amplification line:\n${output}")
endif()
if(CMAKE_MATCH_2 GREATER CMAKE_MATCH_1)
  message(FATAL_ERROR "amplification above 1: ${CMAKE_MATCH_2} bytes out for ${CMAKE_MATCH_1} in")
endif()
# Every client's first update is a full one: the summary counts the server's transfers.
if(NOT output MATCHES "\nfull updates: ([0-9]+) begun")
  message(FATAL_ERROR "no full updates line:\n${output}")
endif()
if(CMAKE_MATCH_1 LESS CLIENTS)
  message(FATAL_ERROR "${CMAKE_MATCH_1} full updates begun for ${CLIENTS} clients:\n${output}")
endif()
if(ARGS MATCHES "--blackout")
  if(NOT output MATCHES "blackout 1: fresh snapshot [0-9.]+ ms after its end")
    message(FATAL_ERROR "no client was fresh again after the blackout:\n${output}")
  endif()
endif()
if(ARGS MATCHES "--flood")
  if(NOT output MATCHES "flood \\([a-z]+\\): ([0-9]+) datagrams, ([0-9]+) bytes, [^;]*; ([0-9]+) bytes came back \\(([0-9]+) of them updates\\)")
    message(FATAL_ERROR "no flood line:\n${output}")
  endif()
  if(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_3 GREATER CMAKE_MATCH_2 OR NOT CMAKE_MATCH_4 EQUAL 0)
    message(FATAL_ERROR "the flood was not answered as it should be:\n${output}")
  endif()
endif()
if(DEFINED EXPECT AND NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not match '${EXPECT}':\n${output}")
endif()
message(STATUS "${output}")
