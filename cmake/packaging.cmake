# Installation of the man page, and the Debian package that `cpack -G DEB`
# builds from the install rules.
include(GNUInstallDirs)

if(WIN32)
  return()
endif()

# The man page and the changelog are installed compressed with gzip -9n (no
# name, no time stamp: the same bytes on every build), as Debian's policy
# wants them; the copyright file is the machine-readable one.
find_program(HOPSCOPE_GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/hopscope.1.gz
  COMMAND ${HOPSCOPE_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/hopscope.1 > ${PROJECT_BINARY_DIR}/hopscope.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/man/hopscope.1 VERBATIM)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${HOPSCOPE_GZIP} -9n -c ${PROJECT_BINARY_DIR}/debian/changelog
          > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in VERBATIM)
add_custom_target(hopscope_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/hopscope.1.gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)

install(FILES ${PROJECT_BINARY_DIR}/hopscope.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The schemas of both forms, for readers to validate against, and the
# reader that the man page's examples use.
install(FILES ${PROJECT_SOURCE_DIR}/docs/hopscope.xsd ${PROJECT_SOURCE_DIR}/docs/hopscope.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/hopscope)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hopscope_reader.py ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME hopscope)
set(CPACK_PACKAGE_VENDOR "hopscope project")
set(CPACK_PACKAGE_CONTACT "hopscope maintainers <maintainers@hopscope.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPv4 and IPv6 traceroute that writes each route as XML or JSON")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packaged binary goes without its debugging symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "hopscope sends ICMP or ICMPv6 echo requests with rising time-to-live, times\n\
every probe and names every hop, and writes each route of either family as\n\
one XML document, or as one line of JSON with why the route ended, on\n\
standard output, for network-monitoring scripts.")
# setcap, which the postinst uses to give the binary cap_net_raw.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
# CPack finds the binaries to scan with file(1).
find_program(HOPSCOPE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(HOPSCOPE_FILE file)
if(HOPSCOPE_DPKG_SHLIBDEPS AND HOPSCOPE_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: the package will not list the run-time libraries")
endif()

set(HOPSCOPE_DEB_BINARY ${CPACK_PACKAGING_INSTALL_PREFIX}/bin/hopscope)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in
               ${PROJECT_BINARY_DIR}/debian/postinst @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
