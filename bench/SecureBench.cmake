# kivo-secure-bench (SecureMicro.cpp): the secure mode's primitives timed
# alone, with the heap calls of the library's objects counted. Included
# from the top-level CMakeLists.txt beside kivo-bench; POSIX builds only,
# like kivo-bench.
if(WIN32 OR NOT KIVO_SECURE_AVAILABLE)
  return()
endif()
find_package(benchmark REQUIRED)
add_executable(kivo-secure-bench ${CMAKE_CURRENT_LIST_DIR}/SecureMicro.cpp)
target_include_directories(kivo-secure-bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kivo-secure-bench PRIVATE KivoObjects benchmark::benchmark)
target_compile_options(kivo-secure-bench PRIVATE ${KIVO_WARNINGS})
include(${PROJECT_SOURCE_DIR}/tests/support/Accounting.cmake)
kivo_link_accounting(kivo-secure-bench CALLS_ONLY)
