# Journal application on a 1,000,000-row catalogue: plain, cumulative and a
# bare-statement baseline, per command and for a realistic mix, in rounds of
# alternating order (bench/bench_stats.h).
add_executable(bench_journal ${CMAKE_CURRENT_SOURCE_DIR}/bench_journal.cc)
target_link_libraries(bench_journal PRIVATE dc_db dc_jrn dc_platform)
add_dependencies(bench_journal dc_fid)

# The anchor of bench/apply_bench.sh: a swap file's records applied with bare
# prepared statements.
add_executable(bench_apply_bare ${CMAKE_CURRENT_SOURCE_DIR}/bench_apply_bare.cc)
target_link_libraries(bench_apply_bare PRIVATE dc_db dc_jrn dc_platform)
add_dependencies(bench_apply_bare dc_fid)
