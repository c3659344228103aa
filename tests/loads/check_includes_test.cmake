cmake_minimum_required(VERSION 3.20)
# Runs the two include checks on a small tree per case and checks which ones
# they refuse: cmake/check_module_includes.cmake (a studio module against its
# LOADS) and cmake/check_core_layers.cmake (the core library's folder order).
set(root "${CMAKE_CURRENT_BINARY_DIR}/includes_fixture")
set(passed 0)
set(failed 0)

function(expect what want rc err)
  if((want STREQUAL "ok" AND rc EQUAL 0) OR (want STREQUAL "refused" AND NOT rc EQUAL 0))
    math(EXPR p "${passed}+1")
    set(passed ${p} PARENT_SCOPE)
  else()
    math(EXPR f "${failed}+1")
    set(failed ${f} PARENT_SCOPE)
    message("case ${what}: expected ${want}, got rc=${rc} ${err}")
  endif()
endfunction()

# module | its LOADS | file in the module | the include line | ok or refused
set(module_cases
  "tab|shared|tab.cpp|#include \"shared/app_def.h\"|ok"
  "tab||tab.h|#include \"tab/tab_state.h\"|ok"
  "tab||tab.cpp|#include \"msg_box/msg_box.h\"|ok"
  "tab||tab.cpp|#include <halvoracore/base/err.h>|ok"
  "tab||tab.cpp|// #include \"page_deck/page_deck.h\"|ok"
  "tab||tests/test_tab.cpp|#include \"page_deck/page_deck.h\"|ok"
  "main_frame|page_deck,runtime_context|main_win.cpp|#include \"sheet_view/sheet_view.h\"|refused"
  "main_frame|page_deck|sub/part.h|  #  include <runtime_context/runtime_context.h>|refused"
  "tab|shared|tab.h|#include \"page_deck/page_deck.h\"|refused"
  "tab|shared|tab.cpp|#include \"../page_deck/page_deck.h\"|refused"
  "tab|shared|tab.cpp|#include \"../shared/app_def.h\"|ok")
set(i 0)
foreach(c IN LISTS module_cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 loads)
  list(GET parts 2 file)
  list(GET parts 3 line)
  list(GET parts 4 want)
  math(EXPR i "${i}+1")
  set(mods "${root}/studio_${i}")
  file(REMOVE_RECURSE ${mods})
  foreach(m tab shared msg_box page_deck sheet_view runtime_context main_frame)
    file(MAKE_DIRECTORY ${mods}/${m})
  endforeach()
  file(WRITE ${mods}/${name}/${file} "${line}\n")
  file(WRITE ${mods}/page_deck/page_deck.h "")
  file(WRITE ${mods}/shared/app_def.h "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DLOADS=${loads} -DDIR=${mods}/${name} -DMODULES_DIR=${mods}
    -P ${SOURCE_DIR}/cmake/check_module_includes.cmake RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  expect("${name} [${loads}] ${file}: ${line}" ${want} "${rc}" "${err}")
endforeach()

# file under halvoracore/ | the include line | ok or refused
set(core_cases
  "src/worksheet/wsm.cpp|#include \"halvoracore/base/err.h\"|ok"
  "include/halvoracore/cloud/api_manager.h|#include \"halvoracore/node_api/webs_client.h\"|ok"
  "src/sources/s3_conf.cpp|#include \"halvoracore/sources/api_base.h\"|ok"
  "include/halvoracore/halvoracore.h|#include \"halvoracore/settings/core_conf.h\"|ok"
  "src/base/err.cpp|#include \"halvoracore/pybridge/py.h\"|refused"
  "include/halvoracore/node_api/records/record.h|#include <halvoracore/cloud/cloud_manager.h>|refused"
  "src/settings/core_conf.cpp|#include \"halvoracore/sources/api_base.h\"|refused"
  "src/plugins/x.cpp|#include \"halvoracore/base/err.h\"|refused"
  "src/worksheet/wsm.cpp|#include \"halvoracore/plugins/x.h\"|refused"
  "src/models/model_config.cpp|#include \"../node_api/records/json_fields.h\"|refused"
  "src/node_api/records/json_fields.h|#include \"../../base/json_fields.h\"|ok")
set(i 0)
foreach(c IN LISTS core_cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 want)
  math(EXPR i "${i}+1")
  set(core "${root}/core_${i}")
  file(REMOVE_RECURSE ${core})
  file(WRITE ${core}/${file} "#pragma once\n${line}\n")
  if(NOT EXISTS ${core}/src/node_api/records/json_fields.h)
    file(WRITE ${core}/src/node_api/records/json_fields.h "")
  endif()
  file(WRITE ${core}/src/base/json_fields.h "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCORE_DIR=${core} -P ${SOURCE_DIR}/cmake/check_core_layers.cmake
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  expect("${file}: ${line}" ${want} "${rc}" "${err}")
endforeach()

message("${passed} passed, ${failed} failed")
if(failed)
  message(FATAL_ERROR "include check cases failed")
endif()
