# kivo-keygen from the outside: a new pair, its public key shown again from
# the secret file, a second run that refuses to overwrite, and usage.
# usage: cmake -DTOOL=<kivo-keygen> -DWORK=<scratch folder> -P KeygenTest.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${TOOL} ${WORK}/server.key RESULT_VARIABLE made OUTPUT_VARIABLE printed ERROR_VARIABLE told)
if(NOT made EQUAL 0 OR NOT EXISTS ${WORK}/server.key.pub)
  message(FATAL_ERROR "a new pair: status ${made}, ${told}")
endif()
file(READ ${WORK}/server.key.pub public)
if(NOT printed STREQUAL public OR NOT public MATCHES "^kivo-ed25519-public:[A-Za-z0-9+/]+=\n$")
  message(FATAL_ERROR "printed '${printed}', the file holds '${public}'")
endif()

execute_process(COMMAND ${TOOL} --show ${WORK}/server.key RESULT_VARIABLE shown OUTPUT_VARIABLE again)
if(NOT shown EQUAL 0 OR NOT again STREQUAL public)
  message(FATAL_ERROR "--show: status ${shown}, '${again}'")
endif()

file(READ ${WORK}/server.key secret)
execute_process(COMMAND ${TOOL} ${WORK}/server.key RESULT_VARIABLE second ERROR_VARIABLE refusal)
file(READ ${WORK}/server.key still)
if(NOT second EQUAL 1 OR NOT refusal MATCHES "exists already" OR NOT still STREQUAL secret)
  message(FATAL_ERROR "a second run: status ${second}, '${refusal}'")
endif()

execute_process(COMMAND ${TOOL} RESULT_VARIABLE usage ERROR_QUIET)
if(NOT usage EQUAL 2)
  message(FATAL_ERROR "no arguments: status ${usage}, expected 2")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "kivo-keygen makes, shows and refuses to overwrite")
