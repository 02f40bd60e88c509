# Record codec: decoding and encoding beside a memcpy of the same bytes.
if(benchmark_FOUND)
  add_executable(bench_jrn ${CMAKE_CURRENT_SOURCE_DIR}/bench_jrn.cc)
  target_link_libraries(bench_jrn PRIVATE dc_jrn benchmark::benchmark)
endif()
