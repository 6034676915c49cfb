# The application's semantic version as a Debian and an RPM package version.
# Both formats sort "~" before everything, the end of the text included, so
# a pre-release written after a "~" sorts before its release, as semantic
# versioning orders them: "1.0.0-rc.7" becomes "1.0.0~rc.7" in both, below
# "1.0.0". Build metadata ("+...") is dropped; semantic versions ignore it
# when ordering.
#
#   include(cmake/package_version.cmake)
#   lunaric_package_version("1.0.0-rc.7" version)   # version = 1.0.0~rc.7
#
# As a script, prints the package version of VERSION on standard output:
#   cmake -DVERSION=1.0.0-rc.7 -P cmake/package_version.cmake

function(lunaric_package_version semver out)
  if(NOT semver MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(-([0-9A-Za-z.-]+))?(\\+[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "'${semver}' is not a semantic version")
  endif()
  set(release ${CMAKE_MATCH_1})
  set(pre "${CMAKE_MATCH_3}")
  if(pre STREQUAL "")
    set(${out} ${release} PARENT_SCOPE)
    return()
  endif()
  # A "-" inside the pre-release has no place in an RPM version, and in a
  # Debian version it would start the revision.
  if(pre MATCHES "-")
    message(FATAL_ERROR "'${semver}': a pre-release with a '-' has no package version")
  endif()
  set(${out} "${release}~${pre}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED VERSION)
    message(FATAL_ERROR "usage: cmake -DVERSION=<semantic version> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  lunaric_package_version("${VERSION}" package_version)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${package_version}")
endif()
