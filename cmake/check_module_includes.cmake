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
string(REPLACE "," ";" loads "${LOADS}")
set(allowed ${NAME} ${loads} msg_box forms resources)

file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*.h ${DIR}/*.cpp)
list(FILTER files EXCLUDE REGEX "^tests/")
list(SORT files)
set(refused "")
foreach(f IN LISTS files)
  file(STRINGS ${DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(here ${DIR}/${f} DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "include[ \t]*[\"<]([^\">]+)" m "${line}")
    set(inc "${CMAKE_MATCH_1}")
    set(dep "")
    if(line MATCHES "\"" AND EXISTS ${here}/${inc})
      # A header by its path from here ("../sheet_view/sheet_view.h").
      get_filename_component(target ${here}/${inc} ABSOLUTE)
      file(RELATIVE_PATH rel ${MODULES_DIR} ${target})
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
