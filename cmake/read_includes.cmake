# halvora_read_includes(FILE OUT): each #include line of FILE as
# "<what it names>|<absolute path>", the path only for a quoted include found
# from the file's own folder ("../base/json_fields.h").
function(halvora_read_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(here ${file} DIRECTORY)
  set(result "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "include[ \t]*([\"<])([^\">]+)" m "${line}")
    set(inc "${CMAKE_MATCH_2}")
    set(path "")
    if(CMAKE_MATCH_1 STREQUAL "\"" AND EXISTS ${here}/${inc})
      get_filename_component(path ${here}/${inc} ABSOLUTE)
    endif()
    list(APPEND result "${inc}|${path}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
