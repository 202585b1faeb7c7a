# The desktop entry that registers the program for lumivane:// links, written
# at configure time (for the tests) and again at install time for the prefix
# that the install really uses. Included by the build and by the install step.

# The program path as one quoted argument of an Exec key. Inside the quotes
# '"', '`', '$' and '\' take a backslash, and the value's own escaping then
# doubles every backslash. A line break has no spelling there, and '%' none
# that GIO reads back ("%%" is not expanded in the program's own path).
function(lumivane_desktop_exec_argument path out)
  if(path MATCHES "[\n\r\t%]")
    message(FATAL_ERROR "the program path cannot be written in a desktop entry: ${path}")
  endif()
  string(REPLACE "\\" "\\\\\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\\\`" quoted "${quoted}")
  string(REPLACE "$" "\\\\$" quoted "${quoted}")
  set(${out} "\"${quoted}\"" PARENT_SCOPE)
endfunction()

# Writes the entry for the program at `program` to `output`.
function(lumivane_write_desktop_entry template program identifier output)
  lumivane_desktop_exec_argument("${program}" LUMIVANE_DESKTOP_EXEC)
  set(LUMIVANE_IDENTIFIER "${identifier}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()

# Refreshes the MIME cache of an applications folder, when the tool is there.
function(lumivane_refresh_desktop_database applications)
  find_program(LUMIVANE_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(LUMIVANE_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${LUMIVANE_UPDATE_DESKTOP_DATABASE}" -q "${applications}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(WARNING "update-desktop-database failed on ${applications}: ${result}")
    endif()
  endif()
endfunction()

# Run as a script (cmake -P): writes one entry, for the tests.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lumivane_write_desktop_entry("${TEMPLATE}" "${PROGRAM}" "${IDENTIFIER}" "${OUTPUT}")
endif()
