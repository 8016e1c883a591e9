# With ZEL_DEVICE_BUILD the guest's shipped libraries are not built by CMake
# but from Android.bp, by Debian's mini-soong as a device tree would
# (tests/device/device_tree.py), and installed where this build's own would
# be: lib/ and lib/hw/. Everything else links and loads those files.
set(ZEL_DEVICE_TOOL ${PROJECT_SOURCE_DIR}/tests/device/device_tree.py)
set(device_stamp ${CMAKE_BINARY_DIR}/device/built)
# Named as outputs, so that run paths put the stand-ins' folders, whose
# libraries share these names, ahead of lib/ where they are asked to.
execute_process(COMMAND ${ZEL_DEVICE_TOOL} installed ${PROJECT_SOURCE_DIR}/Android.bp
                OUTPUT_VARIABLE device_libraries OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Android.bp)
string(REPLACE "\n" ";" device_libraries "${device_libraries}")
list(TRANSFORM device_libraries PREPEND ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/)
file(GLOB_RECURSE device_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/module/* ${PROJECT_SOURCE_DIR}/composer/* ${PROJECT_SOURCE_DIR}/zel/* ${PROJECT_SOURCE_DIR}/transport/*
  ${PROJECT_SOURCE_DIR}/common/* ${PROJECT_SOURCE_DIR}/protocol/* ${PROJECT_SOURCE_DIR}/platform/include/*)
add_custom_command(OUTPUT ${device_stamp} ${device_libraries}
  COMMAND ${ZEL_DEVICE_TOOL} build ${PROJECT_SOURCE_DIR}/Android.bp ${CMAKE_BINARY_DIR}/device/out
          ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E touch ${device_stamp}
  DEPENDS ${PROJECT_SOURCE_DIR}/Android.bp ${ZEL_DEVICE_TOOL} ${device_inputs}
  COMMENT "Building Android.bp's libraries with mini-soong"
  VERBATIM)
add_custom_target(device_build DEPENDS ${device_stamp})

# A library of the device build, as a target to link: `file` under lib/.
function(zel_device_library name file)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${file})
  add_dependencies(${name} device_build)
endfunction()

# A module of the device build, under lib/hw/, for targets that load it.
function(zel_device_module name)
  add_custom_target(${name})
  add_dependencies(${name} device_build)
endfunction()
