# Writes the CTest entries of one layer's test program (see
# lunaric_layer_tests in modules.cmake); included by ctest when the program
# is newer than its list.
#
# The program lists its tests with the file that defines each
# (--gtest_list_tests --gtest_output=json:...). Each test becomes the entry
# <PREFIX><module>.<Suite>.<Test>, <module> being the test file's directory
# under ROOT with "/" as "_"; a test defined outside ROOT is named
# <LAYER>.<Suite>.<Test>.

function(lunaric_write_test_list)
  cmake_parse_arguments(D "" "EXECUTABLE;ROOT;PREFIX;LAYER;WORKING_DIRECTORY;OUTPUT;TIMEOUT;DISCOVERY_TIMEOUT" "" ${ARGN})
  set(listing "${D_OUTPUT}.json")
  file(REMOVE "${listing}")
  execute_process(
    COMMAND "${D_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${D_WORKING_DIRECTORY}"
    TIMEOUT ${D_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    string(REPLACE "\n" "\n    " output "${output}")
    message(FATAL_ERROR "Listing the tests of ${D_EXECUTABLE} failed (${result}):\n    ${output}")
  endif()
  file(READ "${listing}" json)

  set(script "")
  string(JSON suite_count LENGTH "${json}" testsuites)
  if(suite_count GREATER 0)
    math(EXPR last_suite "${suite_count} - 1")
    foreach(i RANGE ${last_suite})
      # Each suite is parsed on its own: a lookup in the whole listing
      # parses all of it.
      string(JSON suite GET "${json}" testsuites ${i})
      string(JSON suite_name GET "${suite}" name)
      string(JSON test_count LENGTH "${suite}" testsuite)
      if(test_count EQUAL 0)
        continue()
      endif()
      math(EXPR last_test "${test_count} - 1")
      foreach(j RANGE ${last_test})
        string(JSON test GET "${suite}" testsuite ${j})
        string(JSON test_name GET "${test}" name)
        string(JSON file ERROR_VARIABLE no_file GET "${test}" file)

        set(owner "${D_LAYER}")
        if(NOT no_file AND IS_ABSOLUTE "${file}")
          get_filename_component(dir "${file}" DIRECTORY)
          file(RELATIVE_PATH rel "${D_ROOT}" "${dir}")
          if(NOT rel MATCHES "^\\.\\.")
            if(rel STREQUAL "")
              set(owner "${D_LAYER}")
            else()
              string(REPLACE "/" "_" module "${rel}")
              set(owner "${D_PREFIX}${module}")
            endif()
          endif()
        endif()

        set(full "${suite_name}.${test_name}")
        set(name "${owner}.${full}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${D_EXECUTABLE}]==] [==[--gtest_filter=${full}]==] --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${D_WORKING_DIRECTORY}]==]"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT ${D_TIMEOUT})\n")
        if(suite_name MATCHES "(^|/)DISABLED_" OR test_name MATCHES "^DISABLED_")
          string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endforeach()
    endforeach()
  endif()
  file(WRITE "${D_OUTPUT}" "${script}")
endfunction()
