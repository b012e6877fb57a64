# The installed package: libraries, headers under include/skelvin/<subsystem>/, and a CMake
# package config with the targets in namespace skelvin::.
#
# The package records the build it came from. The assertion regime is part of it: the libraries
# report faults either by ending the process or by returning, and net/net_error.h declares a
# different assertion entry for each regime, chosen by NDEBUG. The installed net/net_error.h
# therefore pins the regime the libraries were built in, whatever NDEBUG a consumer's own code
# uses; the regime is also visible as the compile definition SKELVIN_ASSERTIONS (1 or 0) and as
# the variable skelvin_ASSERTIONS of the package config. A sanitized build passes its sanitizer
# runtimes on to the consumer's link.

include(CMakePackageConfigHelpers)

set(SKELVIN_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SKELVIN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/skelvin)
set(SKELVIN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/skelvin)

if(SKELVIN_ASSERTIONS)
  set(SKELVIN_ASSERTIONS_VALUE 1)
  set(SKELVIN_REGIME_TEXT "in force")
  set(SKELVIN_REGIME_DIRECTIVES "#undef NDEBUG")
else()
  set(SKELVIN_ASSERTIONS_VALUE 0)
  set(SKELVIN_REGIME_TEXT "compiled out")
  set(SKELVIN_REGIME_DIRECTIVES "#undef NDEBUG\n#define NDEBUG 1")
endif()
configure_file(${SKELVIN_PACKAGE_DIR}/net_error.h.in ${PROJECT_BINARY_DIR}/package/net/net_error.h
  @ONLY)

# Installs library `name`, defined in the current directory, with the headers of its subsystem.
function(skelvin_install_library name)
  install(TARGETS ${name} EXPORT skelvinTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  target_compile_definitions(${name} INTERFACE
    $<INSTALL_INTERFACE:SKELVIN_ASSERTIONS=${SKELVIN_ASSERTIONS_VALUE}>)
  if(SKELVIN_SANITIZE)
    target_link_options(${name} INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endif()

  file(RELATIVE_PATH subsystem ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(destination ${SKELVIN_INSTALL_INCLUDEDIR}/${subsystem})
  set(errorHeader ${CMAKE_CURRENT_SOURCE_DIR}/net_error.h)
  if(errorHeader IN_LIST headers)
    # The source header goes in under another name, behind the pinning one.
    list(REMOVE_ITEM headers ${errorHeader})
    install(FILES ${errorHeader} DESTINATION ${destination} RENAME net_error_ndebug.h)
    install(FILES ${PROJECT_BINARY_DIR}/package/net/net_error.h DESTINATION ${destination})
  endif()
  install(FILES ${headers} DESTINATION ${destination})
endfunction()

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
