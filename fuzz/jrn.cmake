# The bounded record decoder.
dc_fuzz_target(fuzz_decode
  ${PROJECT_SOURCE_DIR}/jrn/flr_jrn.cc
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc)
