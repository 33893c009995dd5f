# The heap and send accounting of Accounting.cpp, for the attack tests and
# the benchmark alike: the source joins the program, and every heap call and
# datagram send of the objects linked into it goes through the shim first.
set(KIVO_ACCOUNTING_DIR ${CMAKE_CURRENT_LIST_DIR})

# With CALLS_ONLY the program counts heap calls and sends but keeps no byte
# or destination figures, and free is left alone: what a benchmark wants.
function(kivo_link_accounting target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CALLS_ONLY" "" "")
  target_sources(${target} PRIVATE ${KIVO_ACCOUNTING_DIR}/Accounting.cpp)
  target_include_directories(${target} PRIVATE ${KIVO_ACCOUNTING_DIR}/..)
  if(ARG_CALLS_ONLY)
    target_compile_definitions(${target} PRIVATE KIVO_ACCOUNTING_CALLS_ONLY)
    target_link_options(${target} PRIVATE "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=sendmsg,--wrap=sendmmsg")
  else()
    target_link_options(${target} PRIVATE
      "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free,--wrap=sendmsg,--wrap=sendmmsg")
  endif()
endfunction()
