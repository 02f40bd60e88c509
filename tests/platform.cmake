dc_add_test(test_platform ${CMAKE_CURRENT_LIST_DIR}/test_platform.cc LIBS dc_platform dc_jrn dc_fid)
dc_add_test(test_fid ${CMAKE_CURRENT_LIST_DIR}/test_fid.cc LIBS dc_platform dc_jrn dc_fid)
