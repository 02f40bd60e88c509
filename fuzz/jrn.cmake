# libFuzzer target for the bounded record decoder. The codec sources are
# compiled into the target itself so that they carry the fuzzer's coverage
# instrumentation (the dc_jrn object library is built without it).
add_executable(fuzz_decode
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_decode.cc
  ${PROJECT_SOURCE_DIR}/jrn/flr_jrn.cc
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc)
target_include_directories(fuzz_decode PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(fuzz_decode PRIVATE ${_fuzz_flags})
target_link_options(fuzz_decode PRIVATE ${_fuzz_flags})
