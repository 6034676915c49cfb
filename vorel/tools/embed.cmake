# Build steps that put files into the program image.
#
# vorel_embed_assets(<target> <dir> <symbol> [QUALITY <0-11>] [WINDOW <10-24>])
#   Packs every file under <dir> into an asset table (vorel/assets/asset_table.hpp)
#   and adds the generated source to <target>; it defines
#   `vorel::AssetTable <symbol>()`, where <symbol> may be qualified
#   (app::context::dist_assets). Re-runs when a file under <dir> changes, is
#   added or is removed. Brotli quality 11 with a 22-bit window by default;
#   compressed streams are cached in the build tree, so only changed files are
#   compressed again.
#
# vorel_embed_icon(<target> <png> <symbol> [SIZE <W>x<H>])
#   Decodes <png> at build time and adds a source defining
#   `vorel::Icon <symbol>()` with its 8-bit RGBA pixels; with SIZE the image
#   must have exactly those dimensions.

function(vorel_embed_assets target dir symbol)
  cmake_parse_arguments(E "" "QUALITY;WINDOW" "" ${ARGN})
  if(NOT DEFINED E_QUALITY)
    set(E_QUALITY 11)
  endif()
  if(NOT DEFINED E_WINDOW)
    set(E_WINDOW 22)
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${symbol}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/_vorel_embedded/assets/${id}")
  file(MAKE_DIRECTORY "${out}")
  if(NOT IS_DIRECTORY "${dir}")
    message(WARNING "vorel_embed_assets: ${dir} does not exist; ${symbol}() returns an empty table")
  endif()

  # Files for changed content; the directories themselves for files added or
  # removed (their modification times change). CONFIGURE_DEPENDS re-globs on
  # every build, so a new file or folder also re-runs the configuration.
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${dir}/*")
  set(dirs)
  if(IS_DIRECTORY "${dir}")
    set(dirs "${dir}")
  endif()
  foreach(e ${entries})
    if(IS_DIRECTORY "${e}")
      list(APPEND dirs "${e}")
    endif()
  endforeach()

  add_custom_command(
    OUTPUT "${out}/assets.cpp" "${out}/assets.bin"
    COMMAND vorel_asset_packer --root "${dir}" --symbol "${symbol}" --cpp "${out}/assets.cpp"
            --blob "${out}/assets.bin" --cache "${out}/cache" --quality ${E_QUALITY} --window ${E_WINDOW}
    DEPENDS vorel_asset_packer ${files} ${dirs}
    COMMENT "Packing the assets of ${dir}"
    VERBATIM)
  # The source pulls the blob in with .incbin, which the compiler's dependency
  # scan does not see.
  set_source_files_properties("${out}/assets.cpp" PROPERTIES
    GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON OBJECT_DEPENDS "${out}/assets.bin")
  target_sources(${target} PRIVATE "${out}/assets.cpp")
endfunction()

function(vorel_embed_icon target png symbol)
  cmake_parse_arguments(E "" "SIZE" "" ${ARGN})
  get_filename_component(png "${png}" ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${symbol}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/_vorel_embedded/icons/${id}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/_vorel_embedded/icons")
  set(size_args)
  if(DEFINED E_SIZE)
    set(size_args --size ${E_SIZE})
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND vorel_icon_rgba --png "${png}" --symbol "${symbol}" --cpp "${out}" ${size_args}
    DEPENDS vorel_icon_rgba "${png}"
    COMMENT "Decoding the icon ${png}"
    VERBATIM)
  # Each icon has its own file-local table: a unit of its own.
  set_source_files_properties("${out}" PROPERTIES GENERATED TRUE SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
