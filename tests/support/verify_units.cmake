# Checks the systemd units of docs/systemd with `systemd-analyze verify`,
# each with its ExecStart pointed at the tool this build made (verify wants
# an executable there). Run by ctest as
#   cmake -DTOOL=... -DUNITS=... -DOUT=... -P verify_units.cmake
# Without systemd-analyze it says so and ctest counts the test as skipped.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message("SKIPPED: systemd-analyze is missing (Debian package systemd)")
  return()
endif()
file(GLOB units "${UNITS}/*.service")
if(NOT units)
  message(FATAL_ERROR "no units in ${UNITS}")
endif()
file(MAKE_DIRECTORY "${OUT}")
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "ExecStart=/usr/local/bin/dccatalog " "ExecStart=${TOOL} " pointed "${text}")
  if(pointed STREQUAL text)
    message(FATAL_ERROR "${name}: no ExecStart=/usr/local/bin/dccatalog to point at the built tool")
  endif()
  file(WRITE "${OUT}/${name}" "${pointed}")
  execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify "${OUT}/${name}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # A unit systemd would load with warnings is a fault too.
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL "")
    message(FATAL_ERROR "${name}: systemd-analyze verify (status ${rc}):\n${out}${err}")
  endif()
  message(STATUS "${name}: systemd-analyze verify passed")
endforeach()
