# CTest runs each fuzz target for 30 seconds in its own clang tree.
foreach(t filter formula dp parquet pages)
  add_test(NAME fuzz_${t}
    COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${CMAKE_BINARY_DIR}/fuzz-tree 30 ${t})
  set_tests_properties(fuzz_${t} PROPERTIES TIMEOUT 600)
  halvora_test_cost(fuzz_${t})
endforeach()
