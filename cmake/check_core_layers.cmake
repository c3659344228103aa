cmake_minimum_required(VERSION 3.20)
# cmake -DCORE_DIR=<halvoracore/> -P check_core_layers.cmake
#
# The core library's concern folders in their one order, lowest first. A file
# of include/halvoracore/<folder>/ or src/<folder>/ includes only its own
# folder and those before it; a folder not in the order is refused, so a new
# one is placed before it is used.
#
#   base      errors, results, constants, logging, the variant values, the cloud records
#   pybridge  the interpreter, the GIL, conversions, DataFrameHandle
#   settings  the INI parser, CoreConf, ConfigCenter, the credential store
#   sources   connection and engine configurations, local files
#   models    model configurations and addresses
#   node_api  the node's records and WebSocketClient
#   cloud     CloudManager, APIManager, the providers, users, key pairs
#   transfer  every copy between this machine, nodes and S3
#   tunnel    tunnels to a node's services
#   worksheet Worksheet, WorksheetManager, steps, DataPrepC
#
# Where a lower folder needs an upper one at run time, the upper one hands a
# function over when the library loads: pybridge describes Python errors for
# base (Err::set_python_describer); sources and worksheet give pybridge the
# Python form of their kinds (set_py_form); worksheet gives sources the frames
# of open worksheets (InMemoryConnConf::set_open_frame); transfer does
# APIManager::download_files (APIManager::set_download_files).
set(HALVORA_CORE_LAYERS base pybridge settings sources models node_api cloud transfer tunnel worksheet)

include(${CMAKE_CURRENT_LIST_DIR}/read_includes.cmake)
if(NOT DEFINED CORE_DIR)
  message(FATAL_ERROR "check_core_layers: CORE_DIR is not set")
endif()
file(GLOB_RECURSE files RELATIVE ${CORE_DIR}
  ${CORE_DIR}/include/halvoracore/*.h ${CORE_DIR}/src/*.h ${CORE_DIR}/src/*.cpp)
list(SORT files)
set(refused "")
foreach(f IN LISTS files)
  string(REGEX REPLACE "^(include/halvoracore|src)/" "" in_core "${f}")
  if(NOT in_core MATCHES "/")
    continue()  # the library's umbrella header, above every folder
  endif()
  string(REGEX REPLACE "/.*" "" folder "${in_core}")
  list(FIND HALVORA_CORE_LAYERS ${folder} level)
  if(level LESS 0)
    list(APPEND refused "  ${f}: folder '${folder}' has no place in the order")
    continue()
  endif()
  halvora_read_includes(${CORE_DIR}/${f} includes)
  foreach(i IN LISTS includes)
    string(REPLACE "|" ";" i "${i}")
    list(GET i 0 inc)
    list(GET i 1 path)
    set(dep "")
    if(inc MATCHES "^halvoracore/([A-Za-z0-9_]+)/")
      set(dep "${CMAKE_MATCH_1}")
    elseif(path)
      file(RELATIVE_PATH rel ${CORE_DIR} ${path})
      if(rel MATCHES "^(include/halvoracore|src)/([A-Za-z0-9_]+)/")
        set(dep "${CMAKE_MATCH_2}")
      endif()
    endif()
    if(dep STREQUAL "")
      continue()
    endif()
    list(FIND HALVORA_CORE_LAYERS ${dep} dep_level)
    if(dep_level LESS 0)
      list(APPEND refused "  ${f} includes ${inc}: folder '${dep}' has no place in the order")
    elseif(dep_level GREATER level)
      list(APPEND refused "  ${f} (${folder}) includes ${inc}, which lies above it")
    endif()
  endforeach()
endforeach()
if(refused)
  list(JOIN refused "\n" text)
  list(JOIN HALVORA_CORE_LAYERS " < " order)
  message(FATAL_ERROR "halvoracore: a folder includes one above it (order: ${order}):\n${text}")
endif()
