# libFuzzer target for the swap-file readers (memory walker, file walker and
# a buffer block's reader, which must agree). Like fuzz_decode, the sources
# are compiled into the target so that they carry the coverage instrumentation.
file(GLOB _fuzz_platform_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cc)
add_executable(fuzz_swap
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_swap.cc
  ${PROJECT_SOURCE_DIR}/buffer/InMemoryBuffer.cc
  ${PROJECT_SOURCE_DIR}/buffer/BufferIo.cc
  ${PROJECT_SOURCE_DIR}/buffer/SwapFile.cc
  ${PROJECT_SOURCE_DIR}/buffer/udc_mutex.cc
  ${PROJECT_SOURCE_DIR}/jrn/flr_jrn.cc
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc
  ${_fuzz_platform_srcs})
target_include_directories(fuzz_swap PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(fuzz_swap PRIVATE ${_fuzz_flags})
target_link_options(fuzz_swap PRIVATE ${_fuzz_flags})
target_link_libraries(fuzz_swap PRIVATE SQLite::SQLite3 Threads::Threads)
