# The live watch, end to end: the dccatalog binary on real temporary trees
# (skipped without root or without fanotify file-system marks).
if(TARGET dccatalog_tool)
  dc_add_test(test_watch ${CMAKE_CURRENT_SOURCE_DIR}/test_watch.cc LIBS dc_platform)
  target_compile_definitions(test_watch PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_watch dccatalog_tool)
  # The watch against a second, unprivileged user, and its stop.
  dc_add_test(test_watch_security ${CMAKE_CURRENT_SOURCE_DIR}/test_watch_security.cc LIBS dc_platform)
  target_compile_definitions(test_watch_security PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_watch_security dccatalog_tool)
endif()

# The event source alone, on real fanotify events (skipped likewise).
dc_add_test(test_watch_source ${CMAKE_CURRENT_SOURCE_DIR}/test_watch_source.cc LIBS dc_watch_source dc_jrn dc_platform)

# The settle rules and the source's translation as one table on temporary
# databases (no root, no fanotify).
dc_add_test(test_watch_settle ${CMAKE_CURRENT_SOURCE_DIR}/test_watch_settle.cc LIBS dc_watch_settle dc_jrn dc_platform)
# The catalogue across stops, crashes, lost events and live workloads: the
# watch's reconcile pass against a fresh scan (tests/support/catalogue_oracle.h).
if(TARGET dccatalog_tool)
  dc_add_test(test_reconcile ${CMAKE_CURRENT_SOURCE_DIR}/test_reconcile.cc LIBS dc_platform)
  target_compile_definitions(test_reconcile PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_reconcile dccatalog_tool)
endif()
# Readers of a running watch and service: users of the test's own, in and
# out of the database folder's group (root, fanotify; the service: loop
# volumes too).
if(TARGET dccatalog_tool)
  dc_add_test(test_watch_readers ${CMAKE_CURRENT_SOURCE_DIR}/test_watch_readers.cc LIBS dc_platform dccatalog)
  target_compile_definitions(test_watch_readers PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_watch_readers dccatalog_tool)
endif()
