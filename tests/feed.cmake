# The change feed (tools/feed): a real nats-server, watch --publish and
# follow, as processes. Built with the feed (the NATS C client found).
if(DC_HAVE_FEED)
  dc_add_test(test_feed ${CMAKE_CURRENT_LIST_DIR}/test_feed.cc LIBS dc_jrn dc_platform)
  target_compile_definitions(test_feed PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_feed dccatalog_tool)
  # The test also speaks to the server itself, as a hostile publisher would.
  target_link_libraries(test_feed PRIVATE nats)
endif()
