# Precompiled headers for the test programs. Every test file parses
# GoogleTest and much of the standard library (and most parse jsoncpp);
# one precompiled header per program parses them once. That takes about
# two fifths off each test file's compile time, in every build tree.
#
#   dds_precompile_test_headers(TARGET [HEADER...])
#
# The extra HEADERs are the program's own heavy ones (jsoncpp, Boost).
# -DDDS_TEST_PCH=OFF builds without them, to check that each test file
# includes what it uses.
option(DDS_TEST_PCH "Precompiled headers for the test programs" ON)

function(dds_precompile_test_headers target)
  if(NOT DDS_TEST_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h>
    <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <set> <sstream> <string> <thread> <vector>
    ${ARGN})
endfunction()
