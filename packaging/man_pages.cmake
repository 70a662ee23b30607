# Man pages of the tools, made at build time by help2man from each tool's own
# --help and --version, so that they follow the options; man/<tool>.h2m adds
# the sections --help does not have (files, the plug-in search). A cross
# build runs the tools through its emulator (qemu-arm).
# DDS_MAN_PAGES: AUTO (where help2man is installed), ON or OFF.
set(DDS_MAN_PAGES AUTO CACHE STRING "Make the tools' man pages with help2man: AUTO, ON or OFF")
find_program(DDS_HELP2MAN help2man)
# AUTO leaves them out of sanitizer trees, which install nothing.
if(NOT DDS_MAN_PAGES OR (DDS_MAN_PAGES STREQUAL "AUTO" AND (NOT DDS_HELP2MAN OR DDS_SANITIZE)))
  return()
endif()
if(NOT DDS_HELP2MAN)
  message(FATAL_ERROR "DDS_MAN_PAGES is ON but help2man is missing (Debian package help2man; ./dev setup)")
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(DDS_MAN_PAGES STREQUAL "AUTO")
    return()
  endif()
  message(FATAL_ERROR "DDS_MAN_PAGES is ON but this cross build has no CMAKE_CROSSCOMPILING_EMULATOR (qemu-user) to run the tools")
endif()
find_program(DDS_GZIP gzip REQUIRED)

# NAME line of each page.
set(DDS_MAN_NAME_dds3366d-probe "commissioning host that drives the dds3366d plug-in against a DDS3366D meter")
set(DDS_MAN_NAME_dds3366d-sim "DDS3366D energy meters simulated as Modbus slaves on a line or TCP port")
set(DDS_MAN_NAME_dds3366d-collect "site collector polling the DDS3366D meters of RS-485 lines and Modbus TCP gateways")

string(REPLACE ";" " " _dds_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(_dds_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(_dds_man_pages "")
foreach(tool IN LISTS DDS_TOOLS)
  # help2man takes the program's name from its path: run it through a
  # script of the same name.
  set(runner ${CMAKE_CURRENT_BINARY_DIR}/man-run/${tool})
  file(GENERATE OUTPUT ${runner}
    CONTENT "#!/bin/sh\nexec ${_dds_emulator} \"$<TARGET_FILE:${tool}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(page ${_dds_man_dir}/${tool}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dds_man_dir}
    COMMAND ${DDS_HELP2MAN} --no-info --section=1 "--name=${DDS_MAN_NAME_${tool}}"
            --include=${CMAKE_CURRENT_SOURCE_DIR}/man/${tool}.h2m --output=${page} ${runner}
    COMMAND ${DDS_GZIP} -9nf ${page}
    DEPENDS ${tool} ${runner} ${CMAKE_CURRENT_SOURCE_DIR}/man/${tool}.h2m
    COMMENT "Making the man page of ${tool} (help2man)"
    VERBATIM)
  list(APPEND _dds_man_pages ${page}.gz)
endforeach()
add_custom_target(dds3366d-man-pages ALL DEPENDS ${_dds_man_pages})
install(FILES ${_dds_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
