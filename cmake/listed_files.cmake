# Source lists are written out so that adding a file is a visible change. This check keeps a
# written-out list honest: a file that lands in FOLDER, matches one of the PATTERNS and is not
# listed would otherwise be left out without a word (a page script never served, a test never
# run). The folder is looked at again on every build, so the check fires as soon as the file
# appears.
#   corvane_require_listed(FOLDER dir PATTERNS glob... LISTED path...)
# LISTED paths are relative to FOLDER.
function(corvane_require_listed)
  cmake_parse_arguments(R "" "FOLDER" "PATTERNS;LISTED" ${ARGN})
  set(globs)
  foreach(pattern ${R_PATTERNS})
    list(APPEND globs ${R_FOLDER}/${pattern})
  endforeach()
  file(GLOB_RECURSE present CONFIGURE_DEPENDS RELATIVE ${R_FOLDER} ${globs})
  set(missing)
  foreach(file ${present})
    if(NOT file IN_LIST R_LISTED)
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "Not listed in ${CMAKE_CURRENT_LIST_FILE}, so left out of the build: ${missing} (in ${R_FOLDER})")
  endif()
endfunction()
