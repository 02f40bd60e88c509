# The shared fixtures' own guarantees: the catalogue oracle sees a change of
# every column and every broken link it is meant to see.
dc_add_test(test_catalogue_oracle ${CMAKE_CURRENT_LIST_DIR}/test_catalogue_oracle.cc LIBS dc_db dc_jrn dc_platform)
add_dependencies(test_catalogue_oracle dc_fid)
