# Journal buffer suites: primitives, record blocks, raw and persistent buffers.
set(_buffer_libs dc_buffer dc_platform)
dc_add_test(test_buffer_sync ${CMAKE_CURRENT_SOURCE_DIR}/test_buffer_sync.cc LIBS ${_buffer_libs})
dc_add_test(test_buffer_inmemory ${CMAKE_CURRENT_SOURCE_DIR}/test_buffer_inmemory.cc LIBS ${_buffer_libs})
dc_add_test(test_buffer_raw ${CMAKE_CURRENT_SOURCE_DIR}/test_buffer_raw.cc LIBS ${_buffer_libs})
dc_add_test(test_buffer_persistent ${CMAKE_CURRENT_SOURCE_DIR}/test_buffer_persistent.cc LIBS ${_buffer_libs})
