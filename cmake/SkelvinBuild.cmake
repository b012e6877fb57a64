# Build settings shared by every target of the project.

include(GNUInstallDirs)

# The assertion regime is chosen by SKELVIN_ASSERTIONS alone, never by the build type or by a
# parent project's flags: an optimised build keeps its assertions unless asked otherwise. These
# settings hold for this directory and below, never for a parent project that includes skelvin.
foreach(flags CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO
    CMAKE_CXX_FLAGS_MINSIZEREL)
  string(REGEX REPLACE "(^| )[-/]DNDEBUG(=[^ ]*)?( |$)" " " ${flags} "${${flags}}")
endforeach()
get_directory_property(inheritedDefinitions COMPILE_DEFINITIONS)
list(FILTER inheritedDefinitions EXCLUDE REGEX "^NDEBUG(=.*)?$")
set_directory_properties(PROPERTIES COMPILE_DEFINITIONS "${inheritedDefinitions}")
if(NOT SKELVIN_ASSERTIONS)
  add_compile_definitions(NDEBUG)
endif()

# Every target that links a skelvin library is compiled with SKELVIN_ASSERTIONS set to the
# libraries' regime, in the build tree and after an install alike; <skelvin/net/net_error.h>
# declares the assertion entry of that regime, whatever NDEBUG the including unit has.
if(SKELVIN_ASSERTIONS)
  set(SKELVIN_ASSERTIONS_VALUE 1)
  set(SKELVIN_REGIME_TEXT "in force")
else()
  set(SKELVIN_ASSERTIONS_VALUE 0)
  set(SKELVIN_REGIME_TEXT "compiled out")
endif()

if(SKELVIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings apply to the project's own targets only, not to third-party headers.
add_library(skelvin_warnings INTERFACE)
target_compile_options(skelvin_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${SKELVIN_WERROR}>:-Werror>)

# Headers are included as <skelvin/<subsystem>/<file>.h>, in the build tree as after an install:
# the build tree's include folder holds skelvin/<subsystem> as a link to each subsystem's folder,
# and the generated <skelvin/version.h>.
set(SKELVIN_BUILD_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${SKELVIN_BUILD_INCLUDEDIR}/skelvin)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${SKELVIN_BUILD_INCLUDEDIR}/skelvin/version.h
  @ONLY)

if(SKELVIN_INSTALL)
  include(${CMAKE_CURRENT_LIST_DIR}/SkelvinPackage.cmake)
endif()

# The libraries that the installed package carries.
set(SKELVIN_PACKAGE_LIBRARIES skelvin_net skelvin_world skelvin_codec skelvin_app)

# skelvin_add_library(<name> SOURCES ... DEPENDS ...)
# One static library per subsystem, named skelvin_<subsystem> and known to users as
# skelvin::<subsystem> (skelvin::net, ...); skelvin::skelvin_<subsystem> is the old name, kept for
# one version. The warnings stay with the build: they are linked as a build-only interface and
# never exported.
function(skelvin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  string(REGEX REPLACE "^skelvin_" "" shortName ${name})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(skelvin::${shortName} ALIAS ${name})
  if(NOT shortName STREQUAL name)
    add_library(skelvin::${name} ALIAS ${name})
  endif()
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${shortName})
  file(RELATIVE_PATH subsystem ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${SKELVIN_BUILD_INCLUDEDIR}/skelvin/${subsystem}
    SYMBOLIC)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${SKELVIN_BUILD_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_definitions(${name} PUBLIC SKELVIN_ASSERTIONS=${SKELVIN_ASSERTIONS_VALUE})
  if(SKELVIN_SANITIZE)
    # The instrumented code needs the sanitizer runtimes in every program that links it.
    target_link_options(${name} INTERFACE -fsanitize=address,undefined)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE $<BUILD_INTERFACE:skelvin_warnings>)
  if(SKELVIN_INSTALL AND name IN_LIST SKELVIN_PACKAGE_LIBRARIES)
    skelvin_install_library(${name} "${subsystem}" "${ARG_DEPENDS}")
  endif()
endfunction()
