cmake_minimum_required(VERSION 3.20)
# cmake -DNAME=<module> -DLOADS=<a,b,…> -DDIR=<its folder> -DMODULES_DIR=<halvora/> -P check_module_includes.cmake
#
# A studio module's files include the headers of its own folder, of the
# modules its LOADS names, of msg_box, forms and resources (which every
# module links) and of the core library; a header of any other module is
# refused, so the include lines say what cmake/HalvoraLoads.cmake allows.
# A type a loaded module's interface hands out comes with that module's
# header (runtime_context/context_services.h for the context's hub and icons).
# The module's tests/ are not checked: they assemble the real studio around
# the module, and their link line already bounds what they reach.
foreach(v NAME DIR MODULES_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_module_includes: ${v} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/read_includes.cmake)
string(REPLACE "," ";" loads "${LOADS}")
set(allowed ${NAME} ${loads} msg_box forms resources)

file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*.h ${DIR}/*.cpp)
list(FILTER files EXCLUDE REGEX "^tests/")
list(SORT files)
set(refused "")
foreach(f IN LISTS files)
  halvora_read_includes(${DIR}/${f} includes)
  foreach(i IN LISTS includes)
    string(REPLACE "|" ";" i "${i}")
    list(GET i 0 inc)
    list(GET i 1 path)
    set(dep "")
    if(path)
      file(RELATIVE_PATH rel ${MODULES_DIR} ${path})
      if(rel MATCHES "^([A-Za-z0-9_]+)/")
        set(dep "${CMAKE_MATCH_1}")
      endif()
    elseif(inc MATCHES "^([A-Za-z0-9_]+)/")
      set(folder "${CMAKE_MATCH_1}")
      if(IS_DIRECTORY ${MODULES_DIR}/${folder})
        set(dep "${folder}")
      endif()
    endif()
    if(NOT dep STREQUAL "" AND NOT dep IN_LIST allowed)
      list(APPEND refused "  ${NAME}/${f} includes ${inc}")
    endif()
  endforeach()
endforeach()
if(refused)
  list(JOIN refused "\n" text)
  list(JOIN loads ", " named)
  message(FATAL_ERROR "halvora: module '${NAME}' includes headers of modules its LOADS does not name "
    "(LOADS: ${named}):\n${text}")
endif()
