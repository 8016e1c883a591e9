# Every test's name begins with the build it runs in ("default/", "tsan/",
# ...: the build folder's name, which each preset sets), so that a line of a
# run over every preset says which build it is about; parameterised tests are
# named by their instantiation's names alone, not by gtest's printout of the
# value.
include(GoogleTest)
get_filename_component(ZEL_BUILD_NAME "${CMAKE_BINARY_DIR}" NAME)
set(ZEL_TEST_PREFIX "${ZEL_BUILD_NAME}/")

# gtest_discover_tests with the names above; the other arguments are its own.
function(zel_discover_tests target)
  gtest_discover_tests(${target} TEST_PREFIX "${ZEL_TEST_PREFIX}" NO_PRETTY_VALUES ${ARGN})
endfunction()
