# Build facts for the About box: version, build time, commit.
set(LUNARIC_VERSION "1.0.0-rc.7")
set(VOREL_VERSION "2.11.5")
string(TIMESTAMP LUNARIC_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE LUNARIC_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT LUNARIC_GIT_HASH)
  set(LUNARIC_GIT_HASH "0000000")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/services/about/build_info.hpp @ONLY)
target_include_directories(lunaric_desktop_app PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
