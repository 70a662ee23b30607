# Installs the collector's configuration and service unit; run by
# cmake --install and by cpack, in the tools component. Their folders follow
# the prefix given then: for /usr (the packages) the configuration goes to
# /etc/dds3366d, for any other prefix to <prefix>/etc/dds3366d, as
# GNUInstallDirs places sysconfdir. The unit names the installed collector
# and that configuration.
#
# Set before: DDS_PACKAGING_DIR (this folder), DDS_BINDIR (relative bin
# folder), DDS_UNIT_STAGING (a folder of the build tree).
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(_dds_conf_dir /etc/dds3366d)
else()
  set(_dds_conf_dir "${CMAKE_INSTALL_PREFIX}/etc/dds3366d")
endif()
file(INSTALL DESTINATION "${_dds_conf_dir}" TYPE FILE FILES "${DDS_PACKAGING_DIR}/dds3366d-collect.toml")

set(DDS_COLLECT_BIN "${CMAKE_INSTALL_PREFIX}/${DDS_BINDIR}/dds3366d-collect")
set(DDS_COLLECT_CONF "${_dds_conf_dir}/dds3366d-collect.toml")
configure_file("${DDS_PACKAGING_DIR}/dds3366d-collect.service.in"
  "${DDS_UNIT_STAGING}/dds3366d-collect.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES "${DDS_UNIT_STAGING}/dds3366d-collect.service")
