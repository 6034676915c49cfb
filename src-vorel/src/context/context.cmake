# Build steps of the application context: the update channel chosen at
# configuration, the front-end files of dist/ and the default window icon.
# Included by src-vorel/CMakeLists.txt once the application targets exist.

set(LUNARIC_UPDATE_HOST "releases.lunaric.dev" CACHE STRING
  "Host of the release repository that serves the update manifest")
# Base64 of a minisign public key file (`minisign -G` writes it): its
# untrusted-comment line and its key line. Updates must be signed with the
# matching secret key, which never enters this repository.
set(LUNARIC_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREJGOTU5Qjc3NDQyNzkyMQpSV1FoZVVKMHQxbjUyeE51ZUx4dmQ1SnJZY2ZveEkvYWl1QVIrakFJTXQ2b1kybGFxL2xPd2Fvego="
  CACHE STRING "Update public key: base64 of the minisign public key file")

if(NOT LUNARIC_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "LUNARIC_UPDATE_HOST must be a host name, got '${LUNARIC_UPDATE_HOST}'")
endif()
if(NOT LUNARIC_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "LUNARIC_UPDATE_PUBKEY must be standard base64")
endif()

set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/update_channel.cpp PROPERTIES COMPILE_DEFINITIONS
  "LUNARIC_UPDATE_HOST=\"${LUNARIC_UPDATE_HOST}\";LUNARIC_UPDATE_PUBKEY=\"${LUNARIC_UPDATE_PUBKEY}\"")

set(LUNARIC_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
vorel_embed_assets(lunaric_desktop_app ${LUNARIC_DIST_DIR} app::context::dist_assets)
vorel_embed_icon(lunaric_desktop_app ${CMAKE_CURRENT_LIST_DIR}/../../icons/32x32.png
  app::context::default_window_icon SIZE 32x32)

if(TARGET app_context)
  target_compile_definitions(app_context PRIVATE LUNARIC_DIST_DIR="${LUNARIC_DIST_DIR}"
    LUNARIC_ICONS_DIR="${PROJECT_SOURCE_DIR}/src-vorel/icons")
endif()
