# Guest targets are built for i686 with the same compiler (g++-multilib):
# every pointer and int is 4 bytes, as the hardware-module records require.
# Host targets keep the compiler's native x86-64 defaults.

add_library(zel_guest INTERFACE)
target_compile_options(zel_guest INTERFACE -m32 -msse2 -mfpmath=sse)
target_link_options(zel_guest INTERFACE -m32)
target_link_libraries(zel_guest INTERFACE -pthread)

add_library(zel_host INTERFACE)
target_link_libraries(zel_host INTERFACE -pthread)

if(ZEL_FUZZ)
  set(ZEL_SANITIZE ON)
  foreach(side zel_guest zel_host)
    target_compile_options(${side} INTERFACE -fsanitize=fuzzer-no-link)
  endforeach()
endif()

# ThreadSanitizer has no i686 runtime: only the host side is built with it
# (and a host-architecture copy of libzel, zel_native, for its own tests).
if(ZEL_TSAN)
  target_compile_options(zel_host INTERFACE -fsanitize=thread)
  target_link_options(zel_host INTERFACE -fsanitize=thread)
endif()

if(ZEL_SANITIZE)
  foreach(side zel_guest zel_host)
    target_compile_options(${side} INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
      # The dynamic-type check needs descriptors, which some tests use up on purpose.
      -fno-sanitize=vptr)
    target_link_options(${side} INTERFACE -fsanitize=address,undefined)
  endforeach()
endif()

# Debian installs the i386 test libraries beside the native ones; CMake's
# package files describe only the native ones, so the guest's are named here.
set(ZEL_GUEST_LIBDIR /usr/lib/i386-linux-gnu)
function(zel_guest_import name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${ZEL_GUEST_LIBDIR}/${file})
endfunction()
zel_guest_import(guest_gtest libgtest.a)
zel_guest_import(guest_gmock libgmock.a)
zel_guest_import(guest_gtest_main libgtest_main.a)
set_target_properties(guest_gtest_main PROPERTIES INTERFACE_LINK_LIBRARIES guest_gtest)
set_target_properties(guest_gmock PROPERTIES INTERFACE_LINK_LIBRARIES guest_gtest)
add_library(guest_benchmark SHARED IMPORTED GLOBAL)
set_target_properties(guest_benchmark PROPERTIES IMPORTED_LOCATION ${ZEL_GUEST_LIBDIR}/libbenchmark.so)

# A guest shared library whose every symbol must resolve at link time.
# Every guest library is noted, for the check that Android.bp builds the
# shipped ones from the same sources (tests/device).
function(zel_guest_library name)
  add_library(${name} SHARED ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZEL_GUEST_LIBRARIES ${name})
  target_link_libraries(${name} PRIVATE zel_guest)
  if(NOT ZEL_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# A hardware module: a guest library the loader opens from lib/hw/, built as a
# device tree compiles it, exporting only what exports.map beside it lists.
function(zel_hardware_module name output_name)
  zel_guest_library(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${output_name}
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${ZEL_MODULE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN/.."
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map -Wl,-z,relro -Wl,-z,now)
endfunction()

function(zel_guest_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zel_guest)
endfunction()
