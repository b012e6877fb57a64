# Build settings shared by every target of the project.

include(GNUInstallDirs)

# The assertion regime is chosen by SKELVIN_ASSERTIONS alone, never by the build type:
# an optimised build keeps its assertions unless asked otherwise.
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
endforeach()
if(NOT SKELVIN_ASSERTIONS)
  add_compile_definitions(NDEBUG)
endif()

if(SKELVIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings apply to the project's own targets only, not to third-party headers.
add_library(skelvin_warnings INTERFACE)
target_compile_options(skelvin_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${SKELVIN_WERROR}>:-Werror>)

include(${CMAKE_CURRENT_LIST_DIR}/SkelvinPackage.cmake)

# The libraries that the installed package carries.
set(SKELVIN_PACKAGE_LIBRARIES skelvin_net skelvin_world skelvin_codec skelvin_app)

# Headers are included as <skelvin/<subsystem>/<file>.h>, in the build tree as after an install:
# the build tree's include folder holds skelvin/<subsystem> as a link to each subsystem's folder.
set(SKELVIN_BUILD_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${SKELVIN_BUILD_INCLUDEDIR}/skelvin)

# skelvin_add_library(<name> SOURCES ... DEPENDS ...)
# One static library per subsystem. The warnings stay with the build: they are linked as a
# build-only interface and never exported.
function(skelvin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(skelvin::${name} ALIAS ${name})
  file(RELATIVE_PATH subsystem ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${SKELVIN_BUILD_INCLUDEDIR}/skelvin/${subsystem}
    SYMBOLIC)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${SKELVIN_BUILD_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE $<BUILD_INTERFACE:skelvin_warnings>)
  if(name IN_LIST SKELVIN_PACKAGE_LIBRARIES)
    skelvin_install_library(${name})
  endif()
endfunction()
