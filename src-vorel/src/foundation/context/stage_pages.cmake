# Mirrors the front end into the tree that is packed into the program:
#
#   cmake -DSOURCE=<dist> -DMANIFEST=<file> -DDEST=<dir> -P stage_pages.cmake
#
# Every file under SOURCE but the unit tests (*.test.mjs) and the build file
# that defines them (CMakeLists.txt at the top) is copied to the same path
# under DEST. MANIFEST adds files made by the build, one per line: the path
# under DEST, a tab, and the files whose contents are joined to make it
# (tab-separated; a newline goes between two parts); a line with one file
# copies it byte for byte, so fonts and other binary files pass unchanged.
# Anything else under DEST is removed. A file whose content is unchanged is
# left alone, so the packing step after it only re-runs for real changes.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE MANIFEST DEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_pages.cmake: -D${var}=... is required")
  endif()
endforeach()

file(MAKE_DIRECTORY "${DEST}")
set(wanted)

if(IS_DIRECTORY "${SOURCE}")
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE}" "${SOURCE}/*")
  # The pages' unit tests and their build file stay out of the program.
  list(FILTER sources EXCLUDE REGEX "\\.test\\.mjs$")
  list(FILTER sources EXCLUDE REGEX "^CMakeLists\\.txt$")
  foreach(rel IN LISTS sources)
    get_filename_component(parent "${DEST}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY_FILE "${SOURCE}/${rel}" "${DEST}/${rel}" ONLY_IF_DIFFERENT)
    list(APPEND wanted "${rel}")
  endforeach()
endif()

if(EXISTS "${MANIFEST}")
  file(STRINGS "${MANIFEST}" entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "\t" ";" fields "${entry}")
    list(POP_FRONT fields rel)
    if(rel STREQUAL "")
      continue()
    endif()
    get_filename_component(parent "${DEST}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    list(APPEND wanted "${rel}")
    list(LENGTH fields parts)
    if(parts EQUAL 1)
      file(COPY_FILE "${fields}" "${DEST}/${rel}" ONLY_IF_DIFFERENT)
      continue()
    endif()
    set(tmp "${DEST}/${rel}.staging")
    file(WRITE "${tmp}" "")
    set(first TRUE)
    foreach(part IN LISTS fields)
      if(NOT first)
        file(APPEND "${tmp}" "\n")
      endif()
      set(first FALSE)
      file(READ "${part}" content)
      file(APPEND "${tmp}" "${content}")
    endforeach()
    file(COPY_FILE "${tmp}" "${DEST}/${rel}" ONLY_IF_DIFFERENT)
    file(REMOVE "${tmp}")
  endforeach()
endif()

# Files that left the front end leave the packed tree too.
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${DEST}" "${DEST}/*")
foreach(rel IN LISTS present)
  if(NOT rel IN_LIST wanted)
    file(REMOVE "${DEST}/${rel}")
  endif()
endforeach()
