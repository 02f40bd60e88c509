# The library's headers include each other without a cycle, file by file and
# folder by folder.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME header_cycles
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_header_cycles.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(header_cycles PROPERTIES LABELS layout)
endif()

# The host tool's layers include only downwards: commands, service, watch
# (then settle, then source), core, the library (tools/README.md).
if(Python3_Interpreter_FOUND)
  add_test(NAME tools_layers
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_layers.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(tools_layers PROPERTIES LABELS layout)
endif()
