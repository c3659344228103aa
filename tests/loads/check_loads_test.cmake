cmake_minimum_required(VERSION 3.20)
# Runs halvora_check_loads on a table of cases, each in its own cmake process,
# and checks which ones the configure step refuses.
set(cases
  "tab|common_widgets,event_hub,glyph_store,runtime_context,shared|ok"
  "options_store||ok"
  "page_deck|chart_page,html_view,tab|ok"
  "shared|options_store|refused"
  "glyph_store|runtime_context|refused"
  "tab|page_deck|refused"
  "no_such_module||refused")
set(passed 0)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 loads)
  list(GET parts 2 expect)
  set(loads_arg "${loads}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/check_${name}_${expect}.cmake")
  file(WRITE ${script}
    "cmake_minimum_required(VERSION 3.20)\ninclude(\"${SOURCE_DIR}/cmake/HalvoraLoads.cmake\")\nstring(REPLACE \",\" \";\" l \"${loads_arg}\")\nhalvora_check_loads(${name} \${l})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${script} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if((expect STREQUAL "ok" AND rc EQUAL 0) OR (expect STREQUAL "refused" AND NOT rc EQUAL 0))
    math(EXPR passed "${passed}+1")
  else()
    math(EXPR failed "${failed}+1")
    message("case ${name} [${loads}]: expected ${expect}, got rc=${rc} ${err}")
  endif()
endforeach()
message("${passed} passed, ${failed} failed")
if(failed)
  message(FATAL_ERROR "LOADS check cases failed")
endif()
