# Page and script texts embedded in the program: lumivane_embed(<symbol> <file>).
lumivane_embed(lumivane::chrome::CHROME_PLACEHOLDER_HTML ${CMAKE_CURRENT_SOURCE_DIR}/chrome/placeholder.html)
lumivane_embed(lumivane::updater::UPDATE_DETAILS_HTML ${CMAKE_CURRENT_SOURCE_DIR}/updater/update_details.html)
