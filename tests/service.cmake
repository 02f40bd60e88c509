# The host service, end to end: the dccatalog binary over real ext4 loop
# volumes in a private mount namespace (skipped without root, loop devices
# or fanotify file-system marks).
if(TARGET dccatalog_tool)
  dc_add_test(test_service ${CMAKE_CURRENT_SOURCE_DIR}/test_service.cc LIBS dc_platform dccatalog)
  target_compile_definitions(test_service PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_service dccatalog_tool)
endif()

# The per-volume start decision alone, on real databases (no root needed).
if(TARGET dccatalog_tool)
  dc_add_test(test_service_start ${CMAKE_CURRENT_SOURCE_DIR}/test_service_start.cc LIBS dc_tool_service)
  target_compile_definitions(test_service_start PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_service_start dccatalog_tool)
endif()

# A served volume and umount: the idle close, `service release`, and locks of
# other processes on closed databases (root, loop volumes, fanotify).
if(TARGET dccatalog_tool)
  dc_add_test(test_service_unmount ${CMAKE_CURRENT_SOURCE_DIR}/test_service_unmount.cc LIBS dc_platform dccatalog)
  target_compile_definitions(test_service_unmount PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_service_unmount dccatalog_tool)
endif()

# The units of docs/systemd load cleanly (systemd-analyze verify), with
# ExecStart pointed at the built tool; skipped without systemd-analyze.
if(TARGET dccatalog_tool)
  add_test(NAME systemd_units_verify
           COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:dccatalog_tool> -DUNITS=${PROJECT_SOURCE_DIR}/docs/systemd
                   -DOUT=${CMAKE_CURRENT_BINARY_DIR}/systemd_units -P ${CMAKE_CURRENT_SOURCE_DIR}/support/verify_units.cmake)
  set_tests_properties(systemd_units_verify PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: systemd-analyze is missing"
                       LABELS service)
endif()
