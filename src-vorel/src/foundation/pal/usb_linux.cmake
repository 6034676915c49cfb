# The udev monitor's tests and tools. They stand on Debian's umockdev: a test
# bed of sysfs devices that the real libudev enumerates, and uevents that its
# netlink monitor receives, in every process that runs with umockdev's preload
# library (umockdev-wrapper). Included by src-vorel/CMakeLists.txt once
# app_tests exists.
#
# - usb_linux_tests: the tests of usb_linux_test.cpp, each run by ctest under
#   umockdev-wrapper as app_usb_linux.<Suite>.<Test> (without the preload they
#   skip). They are left out of app_tests, which runs bare.
# - umockdev-plug: a test bed driven over standard input, with a program
#   started inside it (tests/support/umockdev-plug.c says how), for the
#   end-to-end tests.

pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET GLOBAL umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)

enable_language(C)
add_executable(umockdev-plug ${PROJECT_SOURCE_DIR}/tests/support/umockdev-plug.c)
target_link_libraries(umockdev-plug PRIVATE PkgConfig::UMOCKDEV)
set_target_properties(umockdev-plug PROPERTIES C_STANDARD 11 DISABLE_PRECOMPILE_HEADERS ON)

set(usb_linux_test_source ${CMAKE_CURRENT_LIST_DIR}/usb_linux_test.cpp)
get_target_property(app_test_sources app_tests SOURCES)
list(REMOVE_ITEM app_test_sources ${usb_linux_test_source})
set_property(TARGET app_tests PROPERTY SOURCES ${app_test_sources})

add_executable(usb_linux_tests ${usb_linux_test_source})
target_link_libraries(usb_linux_tests PRIVATE lunaric_desktop_app lunaric_test_support lunaric_test_pch
                      PkgConfig::UMOCKDEV GTest::gtest)
target_compile_definitions(usb_linux_tests PRIVATE "UMOCKDEV_PLUG=\"$<TARGET_FILE:umockdev-plug>\"")
add_dependencies(usb_linux_tests umockdev-plug)
if(LUNARIC_TEST_PCH)
  target_precompile_headers(usb_linux_tests REUSE_FROM lunaric_test_pch)
else()
  set_target_properties(usb_linux_tests PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
endif()
if(UMOCKDEV_WRAPPER)
  # gtest_discover_tests lists and runs the tests through it.
  set_target_properties(usb_linux_tests PROPERTIES CROSSCOMPILING_EMULATOR ${UMOCKDEV_WRAPPER})
endif()
gtest_discover_tests(usb_linux_tests
  TEST_PREFIX app_usb_linux.
  DISCOVERY_MODE PRE_TEST
  PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 120)
