# The host tool, run as a process on real trees and real databases. The
# binary's path is compiled in; DCCATALOG_BIN overrides it.
if(TARGET dccatalog_tool)
  dc_add_test(test_tool_cli ${CMAKE_CURRENT_LIST_DIR}/test_tool_cli.cc LIBS dc_jrn dc_platform)
  target_compile_definitions(test_tool_cli PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_tool_cli dccatalog_tool)
endif()

# changed --all and the change store: apply and the live watch (the watch
# parts skipped without root or fanotify), the model, rsync.
if(TARGET dccatalog_tool)
  dc_add_test(test_changes ${CMAKE_CURRENT_LIST_DIR}/test_changes.cc LIBS dc_jrn dc_platform)
  target_compile_definitions(test_changes PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_changes dccatalog_tool)
endif()
