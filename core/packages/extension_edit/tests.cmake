# The package edit's tests read every file they write back with yaml-cpp, to
# see the mapping they expect.
target_link_libraries(core_tests PRIVATE yaml-cpp)
