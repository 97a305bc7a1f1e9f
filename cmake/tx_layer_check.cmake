# tx_layer_check.cmake -- run by the build before a layer compiles (see tx_layers.cmake):
# every quoted include in the layer's folder must name a file of the layer itself or of a
# layer it uses. Includes in angle brackets, and quoted names that are no file of this tree,
# are not this check's business.
string(REPLACE "," ";" reach "${TX_REACH}")
file(GLOB files ${TX_ROOT}/${TX_FOLDER}/*.cc ${TX_ROOT}/${TX_FOLDER}/*.h)
set(bad "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  file(RELATIVE_PATH frel ${TX_ROOT} ${f})
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" inc "${line}")
    if(NOT inc MATCHES "/")
      continue()
    endif()
    get_filename_component(inc_folder ${inc} DIRECTORY)
    if(NOT EXISTS ${TX_ROOT}/${inc})
      continue()  # not one of ours
    endif()
    list(FIND reach ${inc_folder} at)
    if(at EQUAL -1)
      string(APPEND bad "  ${frel}: #include \"${inc}\" (folder ${inc_folder} is not a layer ${TX_TARGET} uses)\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${TX_TARGET} may include from: ${reach}\n${bad}")
endif()
file(TOUCH ${TX_STAMP})
