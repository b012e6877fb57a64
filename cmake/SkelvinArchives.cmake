# `cpack` in a build folder packs what `cmake --install` installs into a Debian package and a
# .tar.gz: the libraries, their headers, the CMake and pkg-config packages and the tools. Only
# for the top-level project: inside another project its own CPack settings hold.

set(CPACK_PACKAGE_NAME skelvin)
set(CPACK_PACKAGE_VENDOR "skelvin developers")
set(CPACK_PACKAGE_CONTACT "skelvin developers <skelvin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "${PROJECT_DESCRIPTION}: world update codec libraries and tools")
set(CPACK_PACKAGE_DESCRIPTION
  "Static C++20 libraries that capture a game world into snapshots, write the difference of two\n\
snapshots as a bit-packed world update and parse it back, with CMake and pkg-config packages,\n\
the delivery library, skelvin-dissect, which lists a world update record by record, and\n\
skelvin-netsim, which runs the delivery layer over a simulated network and over UDP.\n\
Assertions ${SKELVIN_REGIME_TEXT}.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The programs need the C and C++ runtimes; skelvin-netsim's server, client and udp subcommands
# (built where libsodium is) also need libsodium's shared library (Debian 12: libsodium23).
# The delivery library links ISA-L's erasure code, so its users need ISA-L's development package.
set(SKELVIN_DEB_DEPENDS "libc6, libstdc++6, libgcc-s1, libisal-dev (>= 2.30)")
if(TARGET skelvin-netsim AND TARGET skelvin_handshake)
  string(APPEND SKELVIN_DEB_DEPENDS ", libsodium23")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${SKELVIN_DEB_DEPENDS}")

include(CPack)
