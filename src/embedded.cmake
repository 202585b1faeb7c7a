# Page and script texts embedded in the program: lumivane_embed(<symbol> <file>).
lumivane_embed(lumivane::chrome::CHROME_HTML ${CMAKE_CURRENT_SOURCE_DIR}/chrome/chrome.html)
lumivane_embed(lumivane::updater::UPDATE_DETAILS_HTML ${CMAKE_CURRENT_SOURCE_DIR}/updater/update_details.html)

# The navigation script carries the deployment's hosts, filled in here. The
# start page's scheme is the toolkit's SHELL_SCHEME (a unit test holds them together).
set(LUMIVANE_SHELL_SCHEME "webshell")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/navigation/navigation.js ${CMAKE_CURRENT_BINARY_DIR}/generated/navigation.js @ONLY)
lumivane_embed(lumivane::navigation::NAV_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/generated/navigation.js)
