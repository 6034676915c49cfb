# The application as a Debian package and an RPM package, made by CPack
# from the install component "system_package": `make package` (the build's
# `package` target) writes both into <build>/packages.
#
# The packages install under /usr:
#   lib/lunaric-desktop/lunaric-desktop   the program, and beside it the
#                                         sidecars src-vorel/binaries/ holds
#                                         ("lunaric", "lunaric-*"), if any
#   bin/lunaric-desktop                   a relative symbolic link to it
#   share/applications/lunaric-desktop.desktop
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/lunaric-desktop.png
#   share/doc/lunaric-desktop/{copyright,changelog.gz}
# The program finds its sidecars in the directory /proc/self/exe names, the
# real file under lib/, never the link. The pages, their images and the
# window icons are packed into the program. No .vorel-install marker: the
# package manager owns these files, so the self-update leaves them alone
# (the marker belongs to the one directory `cmake --install` lays out).
#
# Identity, version and description are read from the application's context
# (src-vorel/src/foundation/context/) so that a package always says what the program
# says. The component is left out of a plain `cmake --install`.

include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)

set(context_dir ${PROJECT_SOURCE_DIR}/src-vorel/src/foundation/context)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${context_dir}/context.hpp ${context_dir}/generated_context.cpp)

# The first string literal that follows `pattern` in `file`.
function(lunaric_context_text file pattern out)
  file(STRINGS ${file} lines REGEX "${pattern} *\"[^\"]*\"")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "packaging: expected one line matching '${pattern}' in ${file}, found ${count}")
  endif()
  # A ";" in the line comes back escaped, as in any list.
  string(REPLACE "\\;" ";" line "${lines}")
  string(REGEX MATCH "${pattern} *\"([^\"]*)\"" unused "${line}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

lunaric_context_text(${context_dir}/context.hpp "kVersion =" LUNARIC_VERSION)
lunaric_context_text(${context_dir}/context.hpp "kProductName =" LUNARIC_PRODUCT_NAME)
lunaric_context_text(${context_dir}/context.hpp "kIdentifier =" LUNARIC_IDENTIFIER)
lunaric_context_text(${context_dir}/generated_context.cpp "package.package_name =" LUNARIC_PACKAGE_NAME)
lunaric_context_text(${context_dir}/generated_context.cpp "package.description =" LUNARIC_PACKAGE_DESCRIPTION)
lunaric_package_version(${LUNARIC_VERSION} LUNARIC_PACKAGE_VERSION)
set(LUNARIC_DEB_VERSION ${LUNARIC_PACKAGE_VERSION})
set(LUNARIC_RPM_VERSION ${LUNARIC_PACKAGE_VERSION})

if(NOT TARGET ${LUNARIC_PACKAGE_NAME})
  message(FATAL_ERROR "packaging: the program target '${LUNARIC_PACKAGE_NAME}' does not exist")
endif()

# The identifier is the publisher's domain reversed, then the application:
# "com.corvane.lunaricdesktop" is published from corvane.com.
string(REPLACE "." ";" identifier_parts ${LUNARIC_IDENTIFIER})
list(GET identifier_parts 0 tld)
list(GET identifier_parts 1 publisher)
set(LUNARIC_PACKAGE_VENDOR "${publisher}.${tld}" CACHE STRING "Publisher named in the packages")
set(LUNARIC_PACKAGE_MAINTAINER "${LUNARIC_PRODUCT_NAME} <${LUNARIC_PACKAGE_NAME}@${publisher}.${tld}>" CACHE STRING
  "Maintainer of the packages: a name and an address in angle brackets")
if(NOT LUNARIC_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "LUNARIC_PACKAGE_MAINTAINER must read 'Name <address>', got '${LUNARIC_PACKAGE_MAINTAINER}'")
endif()

set(pkg_component system_package)
set(pkg_libdir lib/${LUNARIC_PACKAGE_NAME})
set(pkg_docdir share/doc/${LUNARIC_PACKAGE_NAME})
set(pkg_gen ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS ${LUNARIC_PACKAGE_NAME} RUNTIME DESTINATION ${pkg_libdir}
        COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)
# The sidecars under their installed names only: never a test stand-in,
# never anything else a developer keeps in the folder.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src-vorel/binaries/ DESTINATION ${pkg_libdir}
        OPTIONAL USE_SOURCE_PERMISSIONS COMPONENT ${pkg_component} EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "lunaric" PATTERN "lunaric-*" PATTERN ".*" EXCLUDE)

file(MAKE_DIRECTORY ${pkg_gen}/bin)
file(CREATE_LINK ../${pkg_libdir}/${LUNARIC_PACKAGE_NAME} ${pkg_gen}/bin/${LUNARIC_PACKAGE_NAME} SYMBOLIC)
install(FILES ${pkg_gen}/bin/${LUNARIC_PACKAGE_NAME} DESTINATION bin
        COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)

configure_file(${PROJECT_SOURCE_DIR}/packaging/desktop-entry.in ${pkg_gen}/${LUNARIC_PACKAGE_NAME}.desktop @ONLY)
install(FILES ${pkg_gen}/${LUNARIC_PACKAGE_NAME}.desktop DESTINATION share/applications
        COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)

# The bundle's PNG icons at their pixel sizes (the .icns and .ico are for
# other systems).
foreach(icon IN ITEMS "32x32.png 32x32" "128x128.png 128x128" "128x128@2x.png 256x256")
  separate_arguments(icon UNIX_COMMAND "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/src-vorel/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME ${LUNARIC_PACKAGE_NAME}.png COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)
endforeach()

# Debian wants the copyright and a changelog compressed without a time stamp
# (gzip -n) in the package's documentation directory.
string(TIMESTAMP LUNARIC_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP LUNARIC_PACKAGE_YEAR "%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${pkg_gen}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${pkg_gen}/changelog @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c ${pkg_gen}/changelog OUTPUT_FILE ${pkg_gen}/changelog.gz
                RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "packaging: gzip of the changelog failed")
endif()
install(FILES ${pkg_gen}/copyright ${pkg_gen}/changelog.gz DESTINATION ${pkg_docdir}
        COMPONENT ${pkg_component} EXCLUDE_FROM_ALL)

# What scripts/check-packages checks the packages against.
file(GENERATE OUTPUT ${pkg_gen}/facts.sh CONTENT
"# Generated by cmake/packaging.cmake.
PACKAGE_NAME='${LUNARIC_PACKAGE_NAME}'
APP_VERSION='${LUNARIC_VERSION}'
DEB_VERSION='${LUNARIC_DEB_VERSION}'
RPM_VERSION='${LUNARIC_RPM_VERSION}'
PACKAGE_DIR='${CMAKE_BINARY_DIR}/packages'
FAKE_LUNARIC_DIR='$<TARGET_FILE_DIR:fake_lunaric>'
")

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${LUNARIC_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${LUNARIC_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "${LUNARIC_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${LUNARIC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${LUNARIC_PACKAGE_DESCRIPTION}")
# The long description under it (packaging/description.txt).
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt long_description)
string(STRIP "${long_description}" long_description)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${pkg_component};/")
set(CPACK_STRIP_FILES ON)

# What the program starts at run time besides the libraries it links:
# xdg-open for links and folders; QEMU and the guest agent for the VM; the
# tray's indicator library, loaded with dlopen; ssh for the VM's terminals.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${LUNARIC_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUNARIC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${long_description}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "qemu-system-x86 | qemu-system-arm, qemu-guest-agent, libayatana-appindicator3-1, openssh-client")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_VERSION ${LUNARIC_RPM_VERSION})
set(CPACK_RPM_PACKAGE_DESCRIPTION "${long_description}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "xdg-utils")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The files exactly as CPack installed and stripped them, as in the Debian
# package: no second stripping by rpmbuild, no .build-id links. CPack has no
# variable for weak dependencies; tags in the preamble are taken.
set(CPACK_RPM_SPEC_MORE_DEFINE
"%define __spec_install_post %{nil}
%define _build_id_links none
Recommends: (qemu-system-x86 or qemu-system-aarch64)
Recommends: qemu-guest-agent
Recommends: libayatana-appindicator-gtk3
Recommends: openssh-clients")
# Directories other packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/icons /usr/share/icons/hicolor)
foreach(size IN ITEMS 32x32 128x128 256x256)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()

include(CPack)
