# Helpers shared by the libraries: every `<dir>/<module>/*.cpp` is a source of
# the library, every `*_test.cpp` beside it goes into that module's test
# program, so adding a file never means editing a build script.

# Sources of a library, tests left out.
function(lunaric_library_sources out root)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/main\\.cpp$")
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# One test program per module directory that holds tests: test_<module>.
function(lunaric_module_tests root prefix)
  set(options)
  set(multi LIBS)
  cmake_parse_arguments(T "${options}" "" "${multi}" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${root}/*_test.cpp")
  set(dirs)
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" name "${rel}")
    file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cpp")
    set(target ${prefix}${name})
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${T_LIBS} lunaric_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target} REUSE_FROM lunaric_pch)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_PREFIX "${target}."
      PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
