# Build-time programs and the constant data they make for lumivane_lib:
# the start page, Brotli-compressed with its script hash, and the default
# window icon's pixels. Included at the end of src/CMakeLists.txt, where
# lumivane_lib exists.

find_package(ZLIB REQUIRED)

add_executable(embed_asset ${PROJECT_SOURCE_DIR}/tools/embed_asset.cpp)
target_link_libraries(embed_asset PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

add_executable(make_icons ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp)
target_link_libraries(make_icons PRIVATE ZLIB::ZLIB)

set(_assets_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The start page, with the build's APP_ORIGIN written in as its fallback
# target before its script is hashed. Until desktop/src/index.html exists a
# stand-in page is embedded, and adding the real one re-runs the configuration.
set(LUMIVANE_START_PAGE ${PROJECT_SOURCE_DIR}/desktop/src/index.html)
if(NOT EXISTS ${LUMIVANE_START_PAGE})
  set(LUMIVANE_START_PAGE ${PROJECT_BINARY_DIR}/start-page-placeholder/index.html)
  file(WRITE ${LUMIVANE_START_PAGE}
       "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"UTF-8\"><title>Lumivane</title>"
       "<style nonce=\"__STYLE_NONCE__\">body{background:#020308}</style></head>"
       "<body><p>Chargement…</p><script>window.__lumivaneEnter = function () { location.replace('__LUMIVANE_APP_ORIGIN__'); };</script></body></html>\n")
  message(WARNING "desktop/src/index.html is missing: embedding a stand-in start page")
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/desktop/src)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/desktop/src)
endif()

add_custom_command(
  OUTPUT ${_assets_generated}/start_page_asset.cpp
  COMMAND embed_asset ${LUMIVANE_START_PAGE} ${_assets_generated}/start_page_asset.cpp lumivane::config::generated START_PAGE
          __LUMIVANE_APP_ORIGIN__=${LUMIVANE_APP_ORIGIN}
  DEPENDS embed_asset ${LUMIVANE_START_PAGE}
  COMMENT "Compressing the start page and hashing its script"
  VERBATIM)

add_custom_command(
  OUTPUT ${_assets_generated}/default_icon_pixels.cpp
  COMMAND make_icons pixels ${_assets_generated}/default_icon_pixels.cpp lumivane::config DEFAULT_ICON_RGBA
  DEPENDS make_icons
  COMMENT "Drawing the default window icon"
  VERBATIM)

target_sources(lumivane_lib PRIVATE ${_assets_generated}/start_page_asset.cpp ${_assets_generated}/default_icon_pixels.cpp)

# Redraws the committed icon set (config/icons) from the same drawing code:
# `cmake --build <dir> --target lumivane_icons`.
add_custom_target(lumivane_icons
  COMMAND make_icons icons ${PROJECT_SOURCE_DIR}/config/icons
  DEPENDS make_icons
  COMMENT "Drawing config/icons"
  VERBATIM)
