# 64-bit time on 32-bit targets (armhf), where the C library's default
# time_t of 32 bits overflows in January 2038: DDS_TIME64_DEFINITIONS holds
# the definitions that select glibc's 64-bit time and file interfaces, empty
# on 64-bit targets (their time_t has 64 bits already).
#
# Only for code whose binary interfaces hold no time_t of a library built
# with 32 bits: the plug-in (the host's interface has none) and its tests.
# The tools link Debian 12's armhf libcpp-httplib, built with 32-bit time_t
# (httplib::Server::set_read_timeout(long, long) and time_t members in its
# classes), through the host library they share, so they keep the default.
set(DDS_TIME64_DEFINITIONS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(DDS_TIME64_DEFINITIONS _TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()
