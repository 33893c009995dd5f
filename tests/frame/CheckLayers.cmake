# Fails when a source of the library includes a header of a folder above its
# own. The folders are layers, top first:
#
#   frame, service, outgoing, host, peer, core and protocol, platform
#
# A folder may include its own headers, the public ones and those of folders
# below it; core and protocol are one level and do not include each other.
# No include may run up, and there is no exception. The public headers
# (include/) are no layer: they include only each other.
#
# usage: cmake -DROOT=<the library's source folder> -P CheckLayers.cmake
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<the library's source folder> -P CheckLayers.cmake")
endif()

set(rank_frame 6)
set(rank_service 5)
set(rank_outgoing 4)
set(rank_host 3)
set(rank_peer 2)
set(rank_core 1)
set(rank_protocol 1)
set(rank_platform 0)

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
set(faults "")
set(checked 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL source)
    list(APPEND faults "${source}: outside every folder of the layers")
    continue()
  endif()
  if(NOT folder STREQUAL "include" AND NOT DEFINED rank_${folder})
    list(APPEND faults "${source}: folder ${folder} has no place in the layers")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX REPLACE "^(\\.\\./)+" "" header "${header}")
    if(NOT header MATCHES "/")
      continue() # a public header, or one beside the source
    endif()
    math(EXPR checked "${checked} + 1")
    string(REGEX MATCH "^[^/]+" used "${header}")
    if(used STREQUAL folder)
      continue()
    endif()
    if(folder STREQUAL "include")
      list(APPEND faults "${source} includes ${header}: a public header includes only public ones")
    elseif(NOT DEFINED rank_${used})
      list(APPEND faults "${source} includes ${header}, from no folder of the layers")
    elseif(NOT rank_${used} LESS rank_${folder})
      list(APPEND faults "${source} includes ${header}, which is not below ${folder}/")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n  " shown "${faults}")
  message(FATAL_ERROR "includes that run up the layers:\n  ${shown}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "no include of another folder found under ${ROOT}: wrong folder?")
endif()
message(STATUS "${checked} includes between folders, none runs up")
