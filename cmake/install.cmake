# What `cmake --install` puts under a prefix, in four components (one Debian package each,
# cmake/packaging.cmake):
#   runtime  libindex_iface.so.0 and the host layer libiiface_host.so.0 it needs
#   dev      index_iface/index_iface.h, the link names, the CMake package (find_package(index_iface)
#            gives index_iface::index_iface), index_iface.pc, the documentation
#   server   iiface-server
#   tool     iiface
include(CMakePackageConfigHelpers)

set(IIFACE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/index_iface)

install(TARGETS index_iface iiface_host EXPORT index_iface_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/index_iface/index_iface.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/index_iface
        COMPONENT dev)

install(EXPORT index_iface_targets NAMESPACE index_iface:: FILE index_iface-targets.cmake
        DESTINATION ${IIFACE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/index_iface-config.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/index_iface-config.cmake
                              INSTALL_DESTINATION ${IIFACE_CMAKE_DIR})
# The SONAME changes with the major version only, and so does what a caller may rely on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/index_iface-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/index_iface-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/index_iface-config-version.cmake
        DESTINATION ${IIFACE_CMAKE_DIR} COMPONENT dev)

# The pkg-config file names the prefix it is installed under (`cmake --install --prefix P`, or the
# packages' /usr), which is known at install time only: the rest is filled in now, the prefix then.
set(IIFACE_PC_PREFIX "@IIFACE_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/index_iface.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/index_iface.pc.in @ONLY)
install(CODE "set(IIFACE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/index_iface.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/index_iface.pc\" @ONLY)"
        COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/index_iface.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# The documentation keeps the README's relative links.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
file(GLOB IIFACE_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${IIFACE_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT dev)

install(TARGETS iiface_server_bin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS iiface RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
