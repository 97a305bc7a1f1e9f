# tx_layers.cmake -- the layers of the code and the one direction they depend in.
#
# Every folder of sources is one layer: a library target (or a program) that names the layers
# it may use. The names are the whole declaration: they link the target, and a check that runs
# before the target compiles refuses any quoted include of a file that lies in another layer's
# folder unless that layer is among the ones named (directly or through them). So a wrong
# include fails the build with the file, line and the layers it may use.
#
#   tx_layer(<target> [STATIC|OBJECT] [SOURCES <files>...] [USES <layers>...] [LINKS <libraries>...])
#     A library of the current folder: its sources are the folder's *.cc files unless SOURCES
#     names them. USES are other layers (targets made by tx_layer); LINKS are outside libraries.
#   tx_layer_program(<target> USES <layers>...)
#     Declares the layers an existing program target (made with add_executable in the current
#     folder) may use, links them and checks its sources the same way.

# The folder of the current list file, relative to the source root ("common/storage").
function(_tx_layer_folder out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Folders a target may include from: its own and those of every layer it uses, transitively.
function(_tx_layer_reach target folder uses out)
  set(reach ${folder})
  foreach(dep ${uses})
    get_property(known GLOBAL PROPERTY TX_LAYER_REACH_${dep} SET)
    if(NOT known)
      message(FATAL_ERROR "${target} uses ${dep}, which is not a layer (declare it before its users)")
    endif()
    get_property(dep_reach GLOBAL PROPERTY TX_LAYER_REACH_${dep})
    list(APPEND reach ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

function(_tx_layer_check target folder reach)
  file(GLOB checked CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
  string(REPLACE ";" "," reach_arg "${reach}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTX_TARGET=${target} -DTX_ROOT=${CMAKE_SOURCE_DIR} -DTX_FOLDER=${folder}
            -DTX_REACH=${reach_arg} -DTX_STAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/tx_layer_check.cmake
    DEPENDS ${checked} ${CMAKE_SOURCE_DIR}/cmake/tx_layer_check.cmake
    COMMENT "Checking the includes of ${target} against its layers"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

function(tx_layer target)
  cmake_parse_arguments(L "STATIC;OBJECT" "" "SOURCES;USES;LINKS" ${ARGN})
  _tx_layer_folder(folder)
  if(L_SOURCES)
    set(sources ${L_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(L_OBJECT)
    add_library(${target} OBJECT ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_link_libraries(${target} PUBLIC ${L_USES} ${L_LINKS})
  _tx_layer_reach(${target} ${folder} "${L_USES}" reach)
  set_property(GLOBAL PROPERTY TX_LAYER_REACH_${target} ${reach})
  _tx_layer_check(${target} ${folder} "${reach}")
endfunction()

function(tx_layer_program target)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  _tx_layer_folder(folder)
  target_link_libraries(${target} PRIVATE ${L_USES})
  _tx_layer_reach(${target} ${folder} "${L_USES}" reach)
  _tx_layer_check(${target} ${folder} "${reach}")
endfunction()
