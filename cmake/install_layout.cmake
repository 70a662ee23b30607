# Install folders and the tools' generated headers.
#
# Libraries go to lib/<multiarch> (Debian's layout) for every prefix and for
# cross builds too, so the plug-in folder is always
# <prefix>/lib/<multiarch>/dds3366d. The front-ends look for the plug-in
# there relative to their own bin/ folder, so an installed tree can be moved
# (cmake --install build --prefix /tmp/x) and still finds its plug-in.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

set(DDS_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/dds3366d")
file(RELATIVE_PATH DDS_PLUGIN_DIR_FROM_BIN
  "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}/dds3366d")

set(DDS_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/tools/common/version.h.in" "${DDS_GENERATED_INCLUDE_DIR}/version.h" @ONLY)
# The build's day, for the history's clock guard: no record is stored with a
# time before it. string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP DDS_BUILD_SECONDS "%s" UTC)
math(EXPR DDS_BUILD_EPOCH "${DDS_BUILD_SECONDS} - ${DDS_BUILD_SECONDS} % 86400")
configure_file("${PROJECT_SOURCE_DIR}/tools/common/build_date.h.in" "${DDS_GENERATED_INCLUDE_DIR}/build_date.h" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/tools/hostlib/device/install_dirs.h.in" "${DDS_GENERATED_INCLUDE_DIR}/install_dirs.h" @ONLY)
