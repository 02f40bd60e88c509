# The swap-file and settings fuzz targets' own code with the plain replay
# main(), so that their seed corpora run under ctest in every build (the
# record decoder's replay is in tests/jrn.cmake).
foreach(t swap settings)
  add_executable(fuzz_${t}_replay
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_${t}.cc
    ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_link_libraries(fuzz_${t}_replay PRIVATE dc_buffer dc_jrn dc_platform)
  add_test(NAME fuzz_${t}_replay
    COMMAND fuzz_${t}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${t})
  set_tests_properties(fuzz_${t}_replay PROPERTIES LABELS fuzz_replay)
endforeach()
