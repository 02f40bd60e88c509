# Per-volume databases: full-scan insertion beside the SQLite floor, identifier
# lookups, and the verification pass beside find(1) (bench/verify_bench.sh runs
# the tool's verify beside find on trees of 200k and 1M entries).
add_executable(bench_db_insert ${CMAKE_CURRENT_LIST_DIR}/bench_db_insert.cc)
target_link_libraries(bench_db_insert PRIVATE dc_db dc_jrn dc_platform)
add_dependencies(bench_db_insert dc_fid)
add_executable(bench_db_verify ${CMAKE_CURRENT_LIST_DIR}/bench_db_verify.cc)
target_link_libraries(bench_db_verify PRIVATE dc_db dc_jrn dc_platform)
add_dependencies(bench_db_verify dc_fid)
