# The swap-file readers (memory walker, file walker and a buffer block's
# reader, which must agree), with the record decoder behind them.
dc_fuzz_target(fuzz_swap
  ${PROJECT_SOURCE_DIR}/buffer/InMemoryBuffer.cc
  ${PROJECT_SOURCE_DIR}/buffer/BufferIo.cc
  ${PROJECT_SOURCE_DIR}/buffer/SwapFile.cc
  ${PROJECT_SOURCE_DIR}/buffer/udc_mutex.cc
  ${PROJECT_SOURCE_DIR}/jrn/flr_jrn.cc
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc
  ${_fuzz_platform_srcs})
