# Journal buffer benchmark: records through a PersistentDCRawBuffer against a
# lock-free queue and a plain sequential write.
if(benchmark_FOUND)
  find_package(Boost QUIET)
  add_executable(bench_buffer ${CMAKE_CURRENT_SOURCE_DIR}/bench_buffer.cc)
  target_link_libraries(bench_buffer PRIVATE dc_buffer dc_platform benchmark::benchmark)
  if(Boost_FOUND)
    target_link_libraries(bench_buffer PRIVATE Boost::headers)
  endif()
endif()
