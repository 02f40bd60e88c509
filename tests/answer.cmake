# The backup agent's answer against its contract: `changed --since T --all`
# applied to a copy made at T, on ext4, xfs and btrfs loop volumes under a
# real watch (live, orderly stop, SIGKILL), and git checkouts (skipped
# without root, loop devices, the mkfs tools or fanotify file-system marks).
# bench/answer_oracle.sh runs the same cycles many times.
if(TARGET dccatalog_tool)
  dc_add_test(test_answer_contract ${CMAKE_CURRENT_SOURCE_DIR}/test_answer_contract.cc LIBS dc_platform
              PROPERTIES TIMEOUT 600)
  target_compile_definitions(test_answer_contract PRIVATE DCCATALOG_BIN="$<TARGET_FILE:dccatalog_tool>")
  add_dependencies(test_answer_contract dccatalog_tool)
endif()

# The answer's queue, rules and formats on a queue filled by hand: the exact
# bytes of each format, and the verdict after the output.
dc_add_test(test_answer_queue ${CMAKE_CURRENT_SOURCE_DIR}/test_answer_queue.cc LIBS dc_tool_core)
