# Puts `dir` on `target`'s include path as "<name of dir>/...", and nothing
# beside it: the build tree holds a folder with one link to `dir`. A library
# that hands only its own folder on this way makes an include of a folder it
# does not link fail to compile.
function(zorvane_include_root target scope dir)
  get_filename_component(name ${dir} NAME)
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()
