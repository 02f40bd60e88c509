# Raw journal record codec: unit tests and the replay of the decoder's fuzz corpus.
dc_add_test(test_jrn ${CMAKE_CURRENT_SOURCE_DIR}/test_jrn.cc LIBS dc_jrn dc_platform)

# The libFuzzer target's own code with a plain main() that feeds it every
# file of the seed corpus once.
add_executable(fuzz_decode_replay
  ${PROJECT_SOURCE_DIR}/fuzz/fuzz_decode.cc
  ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
target_link_libraries(fuzz_decode_replay PRIVATE dc_jrn)
add_test(NAME fuzz_decode_replay
  COMMAND fuzz_decode_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/decode)
