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
and skelvin-dissect, which lists a world update record by record.\n\
Assertions ${SKELVIN_REGIME_TEXT}.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# skelvin-dissect is the only program: it needs the C and C++ runtimes and nothing else. The
# delivery library links ISA-L's erasure code, so its users need ISA-L's development package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libisal-dev (>= 2.30)")

include(CPack)
