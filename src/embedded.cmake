# Page and script texts embedded in the program: lumivane_embed(<symbol> <file>).
lumivane_embed(lumivane::chrome::CHROME_HTML ${CMAKE_CURRENT_SOURCE_DIR}/chrome/chrome.html)
lumivane_embed(lumivane::updater::UPDATE_DETAILS_HTML ${CMAKE_CURRENT_SOURCE_DIR}/updater/update_details.html)
