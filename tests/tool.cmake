# The host tool, run as a process on real trees and real databases. The
# binary's path is compiled in; DCCATALOG_BIN overrides it.
if(TARGET dccatalog_tool)
  dc_add_test(test_tool_cli ${CMAKE_CURRENT_LIST_DIR}/test_tool_cli.cc LIBS dc_jrn dc_platform)
  target_compile_definitions(test_tool_cli PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_tool_cli dccatalog_tool)
  # The tool's scan against plain per-entry inserts, column by column.
  dc_add_test(test_scan_same ${CMAKE_CURRENT_LIST_DIR}/test_scan_same.cc LIBS dc_db dc_jrn dc_platform)
  target_compile_definitions(test_scan_same PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_scan_same dccatalog_tool dc_fid)
endif()
# The tool with its databases on a small tmpfs that fills up.
if(TARGET dccatalog_tool)
  dc_add_test(test_tool_fulldisk ${CMAKE_CURRENT_LIST_DIR}/test_tool_fulldisk.cc LIBS dc_db dc_jrn dc_platform)
  add_dependencies(test_tool_fulldisk dc_fid dccatalog_tool)
  target_compile_definitions(test_tool_fulldisk PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
endif()

# changed --all and the change store: apply and the live watch (the watch
# parts skipped without root or fanotify), the model, rsync.
if(TARGET dccatalog_tool)
  dc_add_test(test_changes ${CMAKE_CURRENT_LIST_DIR}/test_changes.cc LIBS dc_tool_core dc_jrn dc_platform)
  target_compile_definitions(test_changes PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_changes dccatalog_tool)
endif()

# The reconcile pass in-process: on several walking threads against one.
if(TARGET dc_tool_core)
  dc_add_test(test_reconcile_threads ${CMAKE_CURRENT_LIST_DIR}/test_reconcile_threads.cc LIBS dc_tool_core)
endif()
