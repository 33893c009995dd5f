# The heap and send accounting of Accounting.cpp, for the attack tests and
# the benchmark alike: the source joins the program, and every heap call and
# datagram send of the objects linked into it goes through the shim first.
set(KIVO_ACCOUNTING_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kivo_link_accounting target)
  target_sources(${target} PRIVATE ${KIVO_ACCOUNTING_DIR}/Accounting.cpp)
  target_include_directories(${target} PRIVATE ${KIVO_ACCOUNTING_DIR}/..)
  target_link_options(${target} PRIVATE
    "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free,--wrap=sendmsg")
endfunction()
