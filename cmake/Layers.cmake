# The layers of src/ and what each may use (ARCHITECTURE.md draws them).
#
# Sources include each other as "layer/File.h". No target sees src/ itself:
# every layer gets a view folder in the build tree that holds a link to its
# own folder and to the folders of the layers it may use, and nothing else,
# so that an include of a layer above fails to compile. A target that links
# a layer's library sees that layer's view; tests and tools see only what
# they link.
include_guard(GLOBAL)

set(KILN_LAYER_VIEWS ${CMAKE_BINARY_DIR}/layer-views)
set_property(GLOBAL PROPERTY KILN_LAYERS "")

# kiln_layer(NAME [USES lower...]): NAME may use the layers listed and,
# through them, whatever they may use. Each layer named in USES must have
# been declared before.
function(kiln_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  get_property(known GLOBAL PROPERTY KILN_LAYERS)
  if(name IN_LIST known)
    message(FATAL_ERROR "Layer ${name} declared twice")
  endif()
  set(allowed ${name})
  foreach(lower IN LISTS arg_USES)
    if(NOT lower IN_LIST known)
      message(FATAL_ERROR "Layer ${name} uses ${lower}, which is not declared below it")
    endif()
    get_property(below GLOBAL PROPERTY KILN_LAYER_SEES_${lower})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KILN_LAYER_SEES_${name} ${allowed})
  set_property(GLOBAL APPEND PROPERTY KILN_LAYERS ${name})

  # The view is rebuilt at every configure run, so that a layer dropped from
  # the list also disappears from it.
  set(view ${KILN_LAYER_VIEWS}/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(layer IN LISTS allowed)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${view}/${layer} SYMBOLIC)
  endforeach()
endfunction()

# kiln_layer_library(TARGET LAYER): TARGET, a library built from the folder of
# LAYER, sees (and hands on to its users) the view of LAYER.
function(kiln_layer_library target layer)
  get_property(known GLOBAL PROPERTY KILN_LAYERS)
  if(NOT layer IN_LIST known)
    message(FATAL_ERROR "${target}: no layer ${layer}")
  endif()
  target_include_directories(${target} PUBLIC ${KILN_LAYER_VIEWS}/${layer})
  set_property(TARGET ${target} PROPERTY KILN_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY KILN_LAYER_TARGETS ${target})
endfunction()

# Each layer's library may link only libraries of the layers it may use (or
# outside libraries); called once all layers are defined.
function(kiln_check_layer_links)
  get_property(targets GLOBAL PROPERTY KILN_LAYER_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(layer ${target} KILN_LAYER)
    get_property(allowed GLOBAL PROPERTY KILN_LAYER_SEES_${layer})
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(linked IN LISTS links)
      if(TARGET ${linked})
        get_target_property(linked_layer ${linked} KILN_LAYER)
        if(linked_layer AND NOT linked_layer IN_LIST allowed)
          message(FATAL_ERROR "${target} (layer ${layer}) links ${linked} of layer ${linked_layer}, which it may not use")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
