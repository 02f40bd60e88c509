# Volume housekeeping: catalogue, scan, removal and lists, integrity check.
foreach(_t catalogue scan removal integrity)
  dc_add_test(test_volumes_${_t} ${CMAKE_CURRENT_LIST_DIR}/test_volumes_${_t}.cc
    LIBS dc_volumes dc_db dc_jrn dc_platform)
endforeach()
