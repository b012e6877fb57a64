# Installs a build into a prefix inside it, builds examples/consumer against that prefix with the
# same compiler and generator, and runs it. Run with cmake -P and:
#   BUILD_DIR, SOURCE_DIR, GENERATOR, MAKE_PROGRAM, CXX_COMPILER, ASSERTIONS (ON or OFF).
#
# The consumer is built in the other regime from the package's (Debug, without NDEBUG, against a
# lenient package; Release, with NDEBUG, against a strict one), so it links only if the installed
# headers pin the package's regime.

set(work ${BUILD_DIR}/package-test)
set(prefix ${work}/prefix)
set(consumer ${work}/consumer)
file(REMOVE_RECURSE ${work})

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file
    include/skelvin/codec/world_update.h include/skelvin/net/net_error.h
    include/skelvin/net/net_error_ndebug.h include/skelvin/world/net_records.h
    lib/cmake/skelvin/skelvinConfig.cmake lib/cmake/skelvin/skelvinConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

if(ASSERTIONS)
  set(consumerType Release)
  set(regime "in force")
else()
  set(consumerType Debug)
  set(regime "compiled out")
endif()
run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${consumer}
  -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${consumerType} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
if(NOT output MATCHES "skelvin [0-9.]+ from ${prefix}/")
  message(FATAL_ERROR "the consumer did not find the installed package:\n${output}")
endif()
run("build" ${CMAKE_COMMAND} --build ${consumer})
run("run" ${consumer}/skelvin_consumer)
message(STATUS "${output}")
if(NOT output MATCHES "parsed back intact \\(assertions ${regime}\\)")
  message(FATAL_ERROR "unexpected consumer output:\n${output}")
endif()
