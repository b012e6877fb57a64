# Runs cpack on a build and checks that it made the Debian package and the .tar.gz, each with the
# libraries, headers and package files of an install. Run with cmake -P and:
#   BUILD_DIR, VERSION, LIBDIR (CMAKE_INSTALL_LIBDIR), DISSECT (ON when skelvin-dissect is built),
#   NETSIM_SODIUM (ON when skelvin-netsim is built with libsodium)

cmake_minimum_required(VERSION 3.25)
set(work ${BUILD_DIR}/archives-test)
file(REMOVE_RECURSE ${work})

include(${CMAKE_CURRENT_LIST_DIR}/SkelvinScriptRun.cmake)

run("cpack" ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${work})

set(expected include/skelvin/codec/world_update.h include/skelvin/net/net_error.h
  include/skelvin/version.h ${LIBDIR}/libskelvin_codec.a ${LIBDIR}/libskelvin_net.a
  ${LIBDIR}/cmake/skelvin/skelvinConfig.cmake ${LIBDIR}/pkgconfig/skelvin-codec.pc)
if(DISSECT)
  list(APPEND expected bin/skelvin-dissect)
endif()
if(NETSIM_SODIUM)
  list(APPEND expected bin/skelvin-netsim)
endif()

# check(<archive> <listing> <prefix in the archive>)
function(check archive listing prefix)
  foreach(file IN LISTS expected)
    string(FIND "${listing}" "${prefix}${file}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${archive} lacks ${prefix}${file}:\n${listing}")
    endif()
  endforeach()
  message(STATUS "${archive}: every expected file")
endfunction()

file(GLOB debs ${work}/skelvin_${VERSION}_*.deb)
file(GLOB tarballs ${work}/skelvin-${VERSION}-*.tar.gz)
list(LENGTH debs debCount)
list(LENGTH tarballs tarCount)
if(NOT debCount EQUAL 1 OR NOT tarCount EQUAL 1)
  file(GLOB made ${work}/*)
  message(FATAL_ERROR "expected one .deb and one .tar.gz of version ${VERSION}; cpack made: ${made}")
endif()

get_filename_component(top ${tarballs} NAME)
string(REPLACE ".tar.gz" "/" top ${top})
run("list the .tar.gz" ${CMAKE_COMMAND} -E tar tf ${tarballs})
check(${tarballs} "${output}" ${top})

find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  run("list the .deb" ${DPKG_DEB} --contents ${debs})
  check(${debs} "${output}" ./usr/)
  run("read the .deb's control" ${DPKG_DEB} --field ${debs} Package Version)
  if(NOT output MATCHES "Package: skelvin\nVersion: ${VERSION}")
    message(FATAL_ERROR "unexpected control fields in ${debs}:\n${output}")
  endif()
  # Every shared library a program links is a declared dependency.
  run("read the .deb's dependencies" ${DPKG_DEB} --field ${debs} Depends)
  set(needed libc6 libstdc++6 libgcc-s1)
  if(NETSIM_SODIUM)
    list(APPEND needed libsodium23)
  endif()
  string(STRIP "${output}" depends)
  string(REGEX REPLACE " *, *" ";" depends "${depends}")
  foreach(package IN LISTS needed)
    if(NOT package IN_LIST depends)
      message(FATAL_ERROR "${debs} does not depend on ${package}: ${output}")
    endif()
  endforeach()
endif()
