# Helpers shared by the libraries: every `<dir>/<module>/*.cpp` is a source of
# the library, every `*_test.cpp` (and any source in a `test_support/`
# directory) under a layer's directory goes into that layer's one test
# program, so adding a file never means editing a build script.

# The tests' own code (not the code under test, which keeps the build type's
# flags) is compiled with these flags after the build type's: it is most of
# the code there is to compile, and -Og roughly halves the optimiser's share
# of it.
set(LUNARIC_TEST_CXX_FLAGS "-Og" CACHE STRING
  "Compiler flags for the test programs' own sources, after the build type's")
option(LUNARIC_TEST_PCH "Give the test programs a precompiled header with GoogleTest" ON)

# Sources of a library, tests and test helpers left out.
function(lunaric_library_sources out root)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/test_support/")
  list(FILTER all EXCLUDE REGEX "/main\\.cpp$")
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# lunaric_layer_tests(<target> <root> <prefix> LIBS <libraries>...)
#
# One test program for a whole layer: every `*_test.cpp` under <root>, with
# the sources of its `test_support/` directories. A
# program per layer rather than per module keeps the number of links (each
# one of a GTK and WebKit program) fixed as modules are added. Its own
# sources get LUNARIC_TEST_CXX_FLAGS and, with LUNARIC_TEST_PCH, the tests'
# precompiled header (Asio, JSON, {fmt}, GoogleTest).
#
# Each test is its own CTest entry, named after the module directory its
# source sits in: <prefix><module>.<Suite>.<Test>, the module being the path
# under <root> with "/" as "_" (core/foundation/json/reader_test.cpp gives
# core_foundation_json.ReaderTest.Name with prefix core_). The list is read from the
# program (--gtest_list_tests with JSON output, which gives each test's file)
# when ctest first runs after a build.
function(lunaric_layer_tests target root prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${root}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER helpers INCLUDE REGEX "/test_support/[^/]*\\.cpp$")
  list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${target} ${tests} ${helpers})
  set_property(GLOBAL APPEND PROPERTY LUNARIC_LAYER_TEST_PROGRAMS "${root}|${target}")
  target_link_libraries(${target} PRIVATE ${T_LIBS} lunaric_test_support lunaric_test_watchdog lunaric_test_pch GTest::gtest_main)
  if(LUNARIC_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM lunaric_test_pch)
  else()
    set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  endif()
  lunaric_discover_tests(${target} "${root}" "${prefix}")
endfunction()

# lunaric_module_test_definitions(<module dir> <definition>...)
#
# Compile definitions that the tests of one module directory need (mostly the
# paths of the helper programs they run). They go to the whole test program
# of the layer that holds the directory: a source with definitions of its
# own would be compiled alone, outside the program's batches. Call it after
# the layer's program is defined.
function(lunaric_module_test_definitions dir)
  get_property(programs GLOBAL PROPERTY LUNARIC_LAYER_TEST_PROGRAMS)
  foreach(entry IN LISTS programs)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 root)
    list(GET parts 1 target)
    string(FIND "${dir}/" "${root}/" at)
    if(at EQUAL 0)
      target_compile_definitions(${target} PRIVATE ${ARGN})
      return()
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(srcs)
    set_property(SOURCE ${srcs} APPEND PROPERTY COMPILE_DEFINITIONS ${ARGN})
  endif()
endfunction()

set(LUNARIC_DISCOVER_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/discover_tests.cmake)

# The CTest side of lunaric_layer_tests: like gtest_discover_tests in its
# PRE_TEST mode, the list is made again whenever the program is newer.
function(lunaric_discover_tests target root prefix)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest")
  set(tests_file "${base}_tests.cmake")
  string(REGEX REPLACE "_$" "" layer "${prefix}")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${tests_file}]==])
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\"
     OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${LUNARIC_DISCOVER_TESTS_SCRIPT}]==])
    lunaric_write_test_list(
      EXECUTABLE \"\${exe}\"
      ROOT [==[${root}]==]
      PREFIX [==[${prefix}]==]
      LAYER [==[${layer}]==]
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      OUTPUT \"\${tests_file}\"
      TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
  endif()
  include(\"\${tests_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
