# Debian packages (cpack -G DEB): dds3366d-plugin and dds3366d-tools, for the
# architecture of the build (amd64 natively, armhf from the cross toolchain).
# The packages install into /usr whatever prefix the tree was configured
# with, so any build tree can make them.

# The Debian architecture of the target triplet (arm-linux-gnueabihf: armhf).
find_program(DDS_DPKG_ARCHITECTURE dpkg-architecture)
set(DDS_DEB_ARCH "")
if(DDS_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${DDS_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE DDS_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dds3366d)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dds3366d developers <dds3366d@example.org>")
set(CPACK_PACKAGE_VENDOR "dds3366d developers")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Folder of the built packages")
# Staged with DESTDIR under the real prefix, so that the install rules see
# /usr and put the configuration into /etc/dds3366d.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(DDS_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(DDS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DDS_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME dds3366d-plugin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "DDS3366D energy-meter driver plug-in for site-monitoring hosts
dds3366d.so is the device-driver plug-in for the DDS3366D single-phase energy
meter (Modbus RTU). A site-monitoring host loads it from
/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dds3366d/ and gives it the host layer and jsoncpp.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dds3366d-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "dds3366d-plugin (= ${PROJECT_VERSION}), adduser")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "DDS3366D energy-meter probe, simulator and site collector
dds3366d-probe drives the dds3366d plug-in against a meter on a serial port,
a Modbus TCP gateway or a simulated meter; dds3366d-sim simulates meters as
Modbus slaves; dds3366d-collect polls the meters of a site's buses, with the
service dds3366d-collect.service (configuration in /etc/dds3366d/).")
if(TARGET dds3366d-collect)
  # The collector's system user and service, and its configuration kept
  # across upgrades (a conffile).
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "/etc/dds3366d/dds3366d-collect.toml\n")
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "dds3366d-plugin (= ${PROJECT_VERSION})")
endif()

# dpkg-shlibdeps of a cross build looks for the target's libraries (the
# :armhf packages) when it knows the host architecture.
if(CMAKE_CROSSCOMPILING AND DDS_DEB_ARCH)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_environment.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${DDS_DEB_ARCH})\n")
endif()

include(CPack)
