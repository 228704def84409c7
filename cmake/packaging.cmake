# Debian packages of the install components (cmake/install.cmake): `cpack -G DEB` in a build tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr (GNUInstallDirs then puts the libraries in the
# multiarch directory). The packages' dependencies on Debian's libraries come from dpkg-shlibdeps;
# those on each other are given here, at the exact version, since they are built together.
set(CPACK_PACKAGE_NAME index-iface)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "index_iface")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "index of a file server's stored files, kept up to date by the file server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed through DESTDIR, so that an install script sees the real prefix (index_iface.pc names it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev server tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "index_iface maintainers <index-iface@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the package that holds shared libraries (the runtime one), so that programs
# packaged against it depend on it at this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The project's own libraries have no Debian dependency information: dpkg-shlibdeps finds them here
# and leaves them to the explicit dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/host ${PROJECT_BINARY_DIR}/index_iface)
set(IIFACE_RUNTIME_PACKAGE libindex-iface${PROJECT_VERSION_MAJOR})
set(IIFACE_NEEDS_RUNTIME "${IIFACE_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${IIFACE_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "index_iface: the library a file server loads to keep its index up to date\nlibindex_iface.so.0 and the host layer it runs on, libiiface_host.so.0.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libindex-iface-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${IIFACE_NEEDS_RUNTIME}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "index_iface: header, CMake package and pkg-config file\nBuild a file server against libindex_iface: find_package(index_iface) or pkg-config index_iface.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME iiface-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${IIFACE_NEEDS_RUNTIME}")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "index_iface: the reference index and management server\niiface-server accepts the library's collect files, indexes them in SQLite and answers its searches.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME iiface)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${IIFACE_NEEDS_RUNTIME}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "index_iface: the iiface command\niiface plays a file server's part on a real directory: index, watch, find, ls, journal tools.")

include(CPack)
