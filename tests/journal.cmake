# Journal application: dispatch, namespace, rename, attribute and link
# journals, the cumulative journal and the statistics. (dc_db brings the
# identifier operations with it.)
foreach(t apply cumulative model)
  dc_add_test(test_journal_${t} ${CMAKE_CURRENT_LIST_DIR}/test_journal_${t}.cc
    LIBS dc_db dc_jrn dc_platform)
  add_dependencies(test_journal_${t} dc_fid)
endforeach()
