# The installed package works for a host (sanitizer builds skip it: the host
# would need the same runtime flags).
if(NOT DC_SANITIZE)
  add_test(NAME install_consumer
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_consumer.sh ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/install_consumer)
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300)
endif()
