# The settings parser (QZPlatformInfo over an INI file).
dc_fuzz_target(fuzz_settings
  ${PROJECT_SOURCE_DIR}/jrn/fid_hex.cc
  ${_fuzz_platform_srcs})
