# The installed package: static libraries, headers under include/skelvin/<subsystem>/, a CMake
# package config with the targets skelvin::net, skelvin::world, skelvin::codec and skelvin::app,
# and a pkg-config file per library (skelvin-net, skelvin-world, skelvin-codec, skelvin-app).
#
# The package records the build it came from. The assertion regime is part of it: the libraries
# report faults either by ending the process or by returning, and <skelvin/net/net_error.h>
# declares a different assertion entry for each. Every target (and every pkg-config file) passes
# the compile definition SKELVIN_ASSERTIONS (1 or 0) on to its users, and the header follows it
# whatever NDEBUG a consumer's own code uses; the package config also sets the variable
# skelvin_ASSERTIONS. A sanitized build passes its sanitizer runtimes on to the consumer's link.

include(CMakePackageConfigHelpers)

set(SKELVIN_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SKELVIN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/skelvin)
set(SKELVIN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(SKELVIN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/skelvin)

# The pkg-config files find the prefix from their own folder, so the package can be installed
# (or unpacked) anywhere.
if(IS_ABSOLUTE ${SKELVIN_INSTALL_PKGCONFIGDIR})
  set(SKELVIN_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH SKELVIN_PC_PREFIX /${SKELVIN_INSTALL_PKGCONFIGDIR} /)
  string(REGEX REPLACE "/$" "" SKELVIN_PC_PREFIX "\${pcfiledir}/${SKELVIN_PC_PREFIX}")
endif()
if(SKELVIN_SANITIZE)
  set(SKELVIN_PC_LINK_OPTIONS " -fsanitize=address,undefined")
endif()

# Installs library `name` of `subsystem`, defined in the current directory, with the headers of
# its subsystem (but those named after EXCLUDE) and its pkg-config file; `depends` are the
# skelvin libraries it builds on, REQUIRES the pkg-config modules of other packages it needs.
function(skelvin_install_library name subsystem depends)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;REQUIRES" ${ARGN})
  install(TARGETS ${name} EXPORT skelvinTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM headers ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
  install(FILES ${headers} DESTINATION ${SKELVIN_INSTALL_INCLUDEDIR}/${subsystem})

  set(PC_NAME skelvin-${subsystem})
  set(PC_LIBRARY ${name})
  list(TRANSFORM depends REPLACE "^skelvin_" "skelvin-" OUTPUT_VARIABLE PC_REQUIRES)
  list(APPEND PC_REQUIRES ${ARG_REQUIRES})
  list(JOIN PC_REQUIRES " " PC_REQUIRES)
  configure_file(${SKELVIN_PACKAGE_DIR}/skelvin.pc.in
    ${PROJECT_BINARY_DIR}/package/pkgconfig/${PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/pkgconfig/${PC_NAME}.pc
    DESTINATION ${SKELVIN_INSTALL_PKGCONFIGDIR})
endfunction()

install(FILES ${SKELVIN_BUILD_INCLUDEDIR}/skelvin/version.h DESTINATION ${SKELVIN_INSTALL_INCLUDEDIR})

install(EXPORT skelvinTargets
  NAMESPACE skelvin::
  FILE skelvinTargets.cmake
  DESTINATION ${SKELVIN_INSTALL_CMAKEDIR})

configure_package_config_file(${SKELVIN_PACKAGE_DIR}/skelvinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/skelvinConfig.cmake
  INSTALL_DESTINATION ${SKELVIN_INSTALL_CMAKEDIR})
# 0.x: a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/skelvinConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/skelvinConfig.cmake
  ${PROJECT_BINARY_DIR}/package/skelvinConfigVersion.cmake
  DESTINATION ${SKELVIN_INSTALL_CMAKEDIR})
