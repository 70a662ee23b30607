# The test programs' own files build without the optimiser. The code they
# test (the plug-in, the host library, the tools) keeps the build type's
# level, and the test files' share of the build's compile time (about three
# fifths) halves. The sanitizer and fuzzing trees choose their own levels:
# under ThreadSanitizer, test files at -O0 save a seventh of the build's
# CPU time and cost more than that in the tests' run.
#
#   dds_test_directory_options()   in each directory of test programs
#
# -DDDS_TEST_OPTIMIZE=-O2 (or any level) builds them as before.
set(DDS_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation of the test programs' own files")

function(dds_test_directory_options)
  if(DDS_SANITIZE OR DDS_BUILD_FUZZ OR NOT DDS_TEST_OPTIMIZE)
    return()
  endif()
  add_compile_options(${DDS_TEST_OPTIMIZE})
  if(DDS_TEST_OPTIMIZE STREQUAL "-O0")
    # _FORTIFY_SOURCE needs the optimiser (and warns without it).
    add_compile_options(-U_FORTIFY_SOURCE)
  endif()
endfunction()
