# Turns text files into string constants of one generated source file, so the
# files stay readable as what they are (markup, style sheet, script).
# Each file becomes `extern const std::string_view <namespace>::<stem>`, with the
# stem's non-identifier characters replaced by underscores.
function(zorvane_embed_texts output namespace)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            "-DINPUTS=${ARGN}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    COMMENT "Embedding page texts")
endfunction()
