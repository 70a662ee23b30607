# Debian's hardening flags, as dpkg-buildflags gives them for the target
# architecture with hardening=+all: stack protector, _FORTIFY_SOURCE, format
# checks, stack clash and control-flow protection where the architecture has
# them, and full RELRO with immediate binding. They change no binary
# interface, so the plug-in takes them too. Off under the sanitizers and in
# the fuzz builds, whose runtimes bring their own checks.
option(DDS_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(DDS_DPKG_BUILDFLAGS dpkg-buildflags)
if(DDS_HARDENING AND NOT DDS_SANITIZE AND NOT DDS_BUILD_FUZZ AND DDS_DPKG_BUILDFLAGS)
  set(_dds_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE _dds_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_dds_arch)
      list(APPEND _dds_env DEB_HOST_ARCH=${_dds_arch})
    endif()
  endif()
  foreach(_dds_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND env ${_dds_env} ${DDS_DPKG_BUILDFLAGS} --get ${_dds_kind}
      OUTPUT_VARIABLE _dds_flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(_dds_flags UNIX_COMMAND "${_dds_flags}")
    foreach(_dds_flag IN LISTS _dds_flags)
      # Only the hardening: the build type keeps its own optimisation and
      # debug information.
      if(_dds_flag MATCHES "^-D_FORTIFY_SOURCE")
        # It needs the optimiser: not in Debug builds.
        add_compile_options($<$<NOT:$<CONFIG:Debug>>:${_dds_flag}>)
      elseif(_dds_flag MATCHES "^-f(stack-protector|stack-clash|cf-protection|PIE$)|^-Werror=format-security$|^-Wformat$")
        add_compile_options(${_dds_flag})
      elseif(_dds_flag MATCHES "^-Wl,-z,(relro|now)$|^-pie$")
        add_link_options(${_dds_flag})
      endif()
    endforeach()
  endforeach()
endif()
