include(${CMAKE_CURRENT_LIST_DIR}/HalvoraLoads.cmake)
set(HALVORA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The tests that take longest, in seconds as a fresh clone ran them on two
# cores. CTest starts the costliest first, and a fresh clone has no timings
# of its own: without these a long test started last runs alone at the end,
# the other cores idle.
set(HALVORA_TEST_COSTS
  halvora_bucket_source_tests=94 halvora_node_tests=90 pytest_node_test_worker=61 halvora_sheet_view_tests=54
  pytest_node_test_sources=53 pytest_sources_test_s3=48 pytest_sources_test_sql_read_bounds=46
  halvora_e2e_s3_road=46 fuzz_dp=44 halvora_e2e_sql_road=43 pytest_steps_test_join_equal=40 fuzz_filter=38
  pytest_io_test_hostile_files=36 fuzz_formula=31 fuzz_pages=31 fuzz_parquet=31 pytest_models_test_predict=31
  pytest_node_test_source_reads=30 halvora_e2e_model_road=29 pytest_lang_test_bounded_texts=29
  halvora_account_wizard_tests=29 pytest_steps_test_group_by_equal=25 halvoracore_tests=24
  halvora_browse_page_tests=24 pytest_node_test_equality=23 pytest_io_test_csv_fast=23)

# halvora_test_cost(NAME): the test's COST when it is one of the long ones;
# called where the test is added (CTest's properties are per directory).
function(halvora_test_cost name)
  foreach(entry IN LISTS HALVORA_TEST_COSTS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# Ninja runs moc again only when its stamp is out of date, and a file added to
# an existing build does not make it so: drop the stamp when the target's
# source list changes, or a new Q_OBJECT class links without its meta-object.
function(halvora_refresh_moc target)
  get_target_property(srcs ${target} SOURCES)
  string(MD5 hash "${srcs}")
  if(NOT hash STREQUAL "${HALVORA_MOC_HASH_${target}}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    set(HALVORA_MOC_HASH_${target} "${hash}" CACHE INTERNAL "")
  endif()
endfunction()

# add_halvora_module(NAME LOADS <deliverables…> SOURCES <files…> [LIBS <extra targets…>])
# One shared library halvora_<NAME>, linked to the core library, the message box
# module, the forms and the deliverables it loads. Tests in tests/ beside it are
# added by the deliverable's own CMakeLists with add_halvora_test.
function(add_halvora_module NAME)
  cmake_parse_arguments(M "" "" "LOADS;SOURCES;LIBS" ${ARGN})
  halvora_check_loads(${NAME} ${M_LOADS})
  set(target halvora_${NAME})
  add_library(${target} SHARED ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/halvora)
  set(deps "")
  foreach(dep IN LISTS M_LOADS)
    list(APPEND deps halvora_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC halvoracore halvora_msg_box halvora_forms ${deps} ${M_LIBS}
    Qt5::Widgets)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  halvora_unity(${target})
  halvora_refresh_moc(${target})
  halvora_check_includes(${target} ${NAME} "${M_LOADS}")
endfunction()

# Before each build of the module's objects, when one of its files changed:
# its include lines against its LOADS (cmake/check_module_includes.cmake).
function(halvora_check_includes target NAME loads)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE ";" "," loads_arg "${loads}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${NAME} -DLOADS=${loads_arg} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}
            -DMODULES_DIR=${PROJECT_SOURCE_DIR}/halvora -P ${HALVORA_CMAKE_DIR}/check_module_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${HALVORA_CMAKE_DIR}/check_module_includes.cmake ${HALVORA_CMAKE_DIR}/read_includes.cmake
    COMMENT "Checking the includes of ${NAME} against its LOADS"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# add_halvora_test(NAME SOURCES <files…> LIBS <targets…>): one gtest executable,
# run by CTest with the shared test main (QApplication and interpreter).
function(add_halvora_test NAME)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE halvora_test_support ${T_LIBS})
  halvora_test_flags(${NAME})
  halvora_unity(${NAME})
  set_target_properties(${NAME} PROPERTIES AUTOMOC ON AUTORCC ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  halvora_refresh_moc(${NAME})
  add_test(NAME ${NAME} COMMAND ${NAME})
  # The test's folder: what its fixtures start is recorded there until stopped.
  set_tests_properties(${NAME} PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;LANG=en_US.UTF-8;LC_ALL=en_US.UTF-8;HALVORA_TEST_PID_DIR=${CMAKE_BINARY_DIR}/test-pids/${NAME}"
    TIMEOUT 600)
  halvora_test_cost(${NAME})
endfunction()

# add_halvora_module_tests(NAME [LIBS <extra targets…>]): the deliverable's
# tests/*.cpp (and their headers) as one executable halvora_<NAME>_tests,
# linked to halvora_<NAME>; nothing when the folder holds no test.
function(add_halvora_module_tests NAME)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
  if(cpp)
    add_halvora_test(halvora_${NAME}_tests SOURCES ${cpp} ${headers} LIBS halvora_${NAME} ${T_LIBS})
  endif()
endfunction()

# Test programs compile without optimisation: a test file's own code gains
# nothing from it and takes twice as long to compile with it; the code under
# test keeps the project's flags in its libraries.
function(halvora_test_flags target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# A target's sources compiled a few to a unit: each of them includes Qt,
# gtest or pybind11, whose headers take most of a unit's time to read.
# HALVORA_UNITY=OFF compiles each file alone (to see that it includes what
# it uses).
option(HALVORA_UNITY "Compile targets' sources a few to a unit" ON)
function(halvora_unity target)
  if(HALVORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # a unit includes the files as headers, and gcc then warns of each test
    # fixture in an anonymous namespace
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
