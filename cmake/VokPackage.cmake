# The Debian package of vok, made by CPack from the install rules:
#   cpack --config build/default/CPackConfig.cmake   ->  vok_<version>_amd64.deb
# One package holds the tool, its manual pages and the SDK (headers,
# libvok.a, libvok.so, the CMake and pkg-config files), installed under /usr.
# The libraries the binaries link are found by dpkg-shlibdeps (libc, the C++
# runtime, libpcap, libmnl, libnetfilter-conntrack); nftables is named
# because `vok run` runs nft.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the vok developers")
set(CPACK_PACKAGE_CONTACT "vok developers <vok@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packet fast path for Linux home routers: replay and live tool, SDK")
set(CPACK_PACKAGE_DESCRIPTION
  "vok forwards the frames of established, translated IPv4 TCP and UDP connections, \
and bridged frames, without the kernel's stack. The vok tool replays captures \
through the engine (vok replay) and runs it between real interfaces (vok run, \
vok status). The SDK is the engine with its platform model as a C library \
(libvok) with its headers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg would name the build machine's architecture, and dpkg-shlibdeps
  # cannot read the target's libraries.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables")
# What a build against the SDK needs besides the package itself.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_PACKAGE_FILE_NAME_SET_BY_GENERATOR ON)
include(CPack)
