# Turns text files into string constants of one generated source file, so the
# files stay readable as what they are (markup, style sheet, script).
# Each file becomes `extern const std::string_view <namespace>::<stem>`, with the
# stem's non-identifier characters replaced by underscores.
function(zorvane_embed_texts output namespace)
  # A list would be split into separate command arguments; pass it with '|'.
  string(REPLACE ";" "|" inputs "${ARGN}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            "-DINPUTS=${inputs}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    COMMENT "Embedding page texts"
    VERBATIM)
endfunction()
