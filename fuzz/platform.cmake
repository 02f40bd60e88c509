# libFuzzer target for the settings parser (QZPlatformInfo over an INI file).
file(GLOB _fuzz_platform_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cc)
add_executable(fuzz_settings
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_settings.cc
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc
  ${_fuzz_platform_srcs})
target_include_directories(fuzz_settings PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(fuzz_settings PRIVATE ${_fuzz_flags})
target_link_options(fuzz_settings PRIVATE ${_fuzz_flags})
target_link_libraries(fuzz_settings PRIVATE SQLite::SQLite3 Threads::Threads)
