# Include roots, one per library. Sources spell every include from the top of
# the tree ("platform/files.h", "broker/trust/token_verifier.h"), but no
# library is given the top of the tree itself: its root, made here under the
# build folder, holds links to only the folders (or single headers) that the
# library's layer may include, so an include that runs up a layer finds no
# file and fails to build. The allowed directions are the README's Layout
# table. Tests and fuzz targets see the whole tree.
#
# dvzel_include_root(target entry...) makes the root of `target` from the
# entries, each a folder or header path relative to the top of the tree, and
# gives it to the target alone: a target that links it sees only its own
# root, so what a lower layer may include does not leak to the layers that
# use it, and every target names all that it includes.
function(dvzel_include_root target)
  set(root "${CMAKE_BINARY_DIR}/include-roots/${target}")
  file(REMOVE_RECURSE "${root}")
  foreach(entry IN LISTS ARGN)
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${entry}")
      message(FATAL_ERROR "dvzel_include_root(${target}): no ${entry} in the tree")
    endif()
    get_filename_component(parent "${root}/${entry}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${entry}" "${root}/${entry}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE "${root}")
endfunction()
