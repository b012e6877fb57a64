# Builds examples/consumer against skelvin and runs it, in one of two ways. Run with cmake -P and:
#   MODE          package: install BUILD_DIR into a prefix inside it and find the package there
#                 (CMake package, then the pkg-config file when PKG_CONFIG is given);
#                 subdirectory: take the source tree in with FetchContent (add_subdirectory),
#                 with no test, benchmark or command line library to be found; nothing of
#                 skelvin but the libraries and programs is built, and nothing is installed
#   BUILD_DIR, SOURCE_DIR, GENERATOR, MAKE_PROGRAM, CXX_COMPILER, LIBDIR (CMAKE_INSTALL_LIBDIR),
#   ASSERTIONS    the regime of the build under test (ON or OFF)
#   BUILD_TYPE    the consumer's build type (package mode: chosen here, see below)
#   PKG_CONFIG    package mode: the pkg-config program, or empty to leave that part out
#
# The consumer prints the regime that its own view of <skelvin/net/net_error.h> declares, so it
# links and prints the expected regime only if the libraries' regime reaches it whatever NDEBUG
# its build type sets.

if(MODE STREQUAL "package")
  set(work ${BUILD_DIR}/package-test)
  # The other regime from the package's: Debug, without NDEBUG, against a lenient package;
  # Release, with NDEBUG, against a strict one.
  if(ASSERTIONS)
    set(BUILD_TYPE Release)
  else()
    set(BUILD_TYPE Debug)
  endif()
elseif(MODE STREQUAL "subdirectory")
  set(work ${BUILD_DIR}/subdirectory-test-${BUILD_TYPE})
else()
  message(FATAL_ERROR "MODE must be package or subdirectory, not '${MODE}'")
endif()
set(prefix ${work}/prefix)
set(consumer ${work}/consumer)
file(REMOVE_RECURSE ${work})
if(ASSERTIONS)
  set(regime "in force")
else()
  set(regime "compiled out")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/SkelvinScriptRun.cmake)

function(expect_consumer_line program)
  run("run" ${program})
  message(STATUS "${output}")
  if(NOT output MATCHES "parsed back intact \\(assertions ${regime}\\)")
    message(FATAL_ERROR "unexpected consumer output:\n${output}")
  endif()
endfunction()

# configure_consumer(<folder> <argument>...)
function(configure_consumer folder)
  run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${folder}
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${ARGN})
  set(output "${output}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "subdirectory")
  configure_consumer(${consumer} -DSKELVIN_SOURCE_DIR=${SOURCE_DIR}
    -DSKELVIN_ASSERTIONS=${ASSERTIONS}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON)
  if(output MATCHES "not found: ")
    message(FATAL_ERROR "in-tree use looked for an optional library:\n${output}")
  endif()
  run("build" ${CMAKE_COMMAND} --build ${consumer})
  # Nothing but the libraries and the two programs is built for the parent project.
  run("list targets" ${CMAKE_COMMAND} --build ${consumer} --target help)
  foreach(target net_tests skelvin_bench skelvin_fuzz_seeds skelvin-dissect)
    if(output MATCHES "(^|\n)${target}:")
      message(FATAL_ERROR "in-tree use builds ${target}")
    endif()
  endforeach()
  expect_consumer_line(${consumer}/skelvin_consumer)
  # Nor does skelvin add its files to the parent's install.
  run("install" ${CMAKE_COMMAND} --install ${consumer} --prefix ${prefix})
  file(GLOB_RECURSE installed ${prefix}/*)
  if(installed)
    message(FATAL_ERROR "in-tree use installs skelvin's files: ${installed}")
  endif()
  return()
endif()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file
    include/skelvin/codec/world_update.h include/skelvin/net/net_error.h
    include/skelvin/world/net_records.h include/skelvin/version.h
    ${LIBDIR}/cmake/skelvin/skelvinConfig.cmake
    ${LIBDIR}/cmake/skelvin/skelvinConfigVersion.cmake
    ${LIBDIR}/pkgconfig/skelvin-net.pc
    ${LIBDIR}/pkgconfig/skelvin-codec.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

configure_consumer(${consumer} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
if(NOT output MATCHES "skelvin [0-9.]+ from ${prefix}/")
  message(FATAL_ERROR "the consumer did not find the installed package:\n${output}")
endif()
run("build" ${CMAKE_COMMAND} --build ${consumer})
expect_consumer_line(${consumer}/skelvin_consumer)

# A component the package does not have fails the search, naming it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${consumer}-bogus
  -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
  "-DSKELVIN_CONSUMER_COMPONENTS=codec;bogus"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0 OR NOT output MATCHES "skelvin has no component 'bogus'; its components are net, world")
  message(FATAL_ERROR "an unknown component was not named (${status}):\n${output}")
endif()

# The old target names still link, with a deprecation warning.
configure_consumer(${consumer}-old-name -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
  -DSKELVIN_CONSUMER_TARGET=skelvin::skelvin_codec)
if(NOT output MATCHES "skelvin::skelvin_codec is the old name of skelvin::codec")
  message(FATAL_ERROR "no deprecation warning for the old target name:\n${output}")
endif()
run("build with the old name" ${CMAKE_COMMAND} --build ${consumer}-old-name)
expect_consumer_line(${consumer}-old-name/skelvin_consumer)

# The same program built from the pkg-config file alone, with NDEBUG as in the CMake build.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
  run("pkg-config" ${PKG_CONFIG} --cflags --libs skelvin-codec)
  separate_arguments(flags UNIX_COMMAND "${output}")
  if(BUILD_TYPE STREQUAL "Release")
    list(APPEND flags -O2 -DNDEBUG)
  endif()
  run("compile with pkg-config" ${CXX_COMPILER} -std=c++20 ${SOURCE_DIR}/examples/consumer/main.cpp
    -o ${work}/skelvin_consumer_pc ${flags})
  expect_consumer_line(${work}/skelvin_consumer_pc)
endif()
