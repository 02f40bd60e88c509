# Per-volume databases: lifecycle, row operations, sorted insertion, a real
# scan, and the database-versus-disk verification.
set(_db_libs dc_db dc_jrn dc_platform)
# dc_add_db_test(<name> [PROPERTIES <ctest properties...>])
function(dc_add_db_test name)
  dc_add_test(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cc LIBS ${_db_libs} ${ARGN})
  # dc_db hands on the identifier objects without a build dependency.
  add_dependencies(${name} dc_fid)
endfunction()
dc_add_db_test(test_db_lifecycle)
dc_add_db_test(test_db_rows)
dc_add_db_test(test_db_sorted)
dc_add_db_test(test_db_scan)
# The atime test plays with "/tmp/verifyatime" only inside a private mount
# namespace with its own /tmp, so it runs beside everything else.
dc_add_db_test(test_verify)
# The pass with its folders read by the host's threads (tools/core/verify_walk.h),
# against the pass reading them itself. Links the tool's core, hence the
# shared library, and no object library of its own.
dc_add_test(test_verify_walk ${CMAKE_CURRENT_LIST_DIR}/test_verify_walk.cc LIBS dc_tool_core)
dc_add_db_test(test_db_durability)
