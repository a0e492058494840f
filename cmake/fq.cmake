# Shared build rules for the project's own targets.

find_program(FQ_CCACHE ccache)
if(FQ_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${FQ_CCACHE})
endif()

find_program(FQ_MOLD mold)
if(FQ_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

set(FQ_AGENT_LIBS "" CACHE INTERNAL "libraries the agent binary links")

function(fq_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# fq_module(<name> [DEPS lib...] [PRIVATE_DEPS lib...])
# Builds every .cpp under src/fq/<name>/ into the static library fq_<name>.
function(fq_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(fq_${name} STATIC ${sources})
  fq_target_defaults(fq_${name})
  target_link_libraries(fq_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set(FQ_AGENT_LIBS ${FQ_AGENT_LIBS} fq_${name} CACHE INTERNAL "libraries the agent binary links")
endfunction()

# fq_test(<name> [DEPS lib...])
# Builds every .cpp under tests/<name>/ into fq_<name>_tests and registers its cases with CTest.
# Every test binary links tests/support/ (fq_test_support).
function(fq_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TARGET fq_test_support)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/tests/support)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(fq_${name}_tests ${sources})
  fq_target_defaults(fq_${name}_tests)
  target_include_directories(fq_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fq_${name}_tests PRIVATE fq_${name} ${ARG_DEPS} fq_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(fq_${name}_tests PRIVATE
    FQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" FQ_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  gtest_discover_tests(fq_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# fq_bench(<file-stem> [DEPS lib...]): bench/<stem>.cpp -> bench_<stem>
function(fq_bench stem)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${stem} ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
  fq_target_defaults(bench_${stem})
  target_link_libraries(bench_${stem} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
