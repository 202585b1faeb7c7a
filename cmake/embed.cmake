# embed_text(<out_cpp> <symbol> <input>): a .cpp defining
#   extern const std::string_view <symbol>;
# holding the file's exact bytes.
function(embed_text out_cpp symbol input)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out_cpp} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
