# Shared build rules for the project's own targets.

find_program(FQ_CCACHE ccache)
# The compiler runs on jemalloc when the machine has it (scripts/install-deps installs it for the
# agent): g++ allocates and frees its trees and pools by the million, and a unity batch then
# takes about 6 % less CPU than on the C library's allocator. The code it generates is the same.
find_file(FQ_COMPILER_MALLOC NAMES libjemalloc.so.2
          PATHS /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib64 /usr/lib
          NO_DEFAULT_PATH)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher_env "")
  if(FQ_COMPILER_MALLOC)
    list(APPEND launcher_env LD_PRELOAD=${FQ_COMPILER_MALLOC})
  endif()
  if(FQ_CCACHE)
    # A precompiled header's defines and time macros never differ between compiles of one build,
    # so the cache may ignore them; without that sloppiness it would never hit a PCH-using
    # compile.
    list(APPEND launcher_env
         CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${launcher_env} ${FQ_CCACHE})
  elseif(launcher_env)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${launcher_env})
  endif()
endif()

find_program(FQ_MOLD mold)
if(FQ_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

set(FQ_AGENT_LIBS "" CACHE INTERNAL "libraries the agent binary links")

# fq_soname(<var> <library file>): the name the shared library is loaded by (its SONAME), for a
# library the agent opens at its first use instead of linking it (fq/base/shared_library.h).
function(fq_soname var library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "cannot read the SONAME of ${library}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# Build cost. Every project target reuses one precompiled header of the standard library and fmt
# (src/fq/pch/std.h; the test binaries reuse one that adds GoogleTest and GoogleMock), and the
# optimised presets compile each target's sources in unity batches of FQ_UNITY_BATCH files (a test
# binary's of FQ_TEST_UNITY_BATCH; the ci preset compiles test code at -Og).
option(FQ_PCH "Precompile the standard library, fmt and GoogleTest headers" ON)
option(FQ_UNITY_BUILD "Compile each target's sources in unity batches" OFF)
# The optimised presets set 32: a module's batches each generate their own copy of the inline and
# template code their sources share, so larger batches compile less code in all (16 took about a
# fifth less source compile time than 8, 32 another 5-10 % less than 16, for up to 2.4 GB per
# batch).
set(FQ_UNITY_BATCH 8 CACHE STRING "source files per unity batch")
# A test binary's sources share nearly all their headers, every batch loads the 140 MB test
# precompiled header again (about 5 s of CPU) and generates its own copy of each GoogleTest
# matcher, printer and record copy it uses, so tests go in larger batches (most test binaries are
# one). To iterate on one test file, use the dev preset or configure a smaller batch.
set(FQ_TEST_UNITY_BATCH 32 CACHE STRING "test source files per unity batch")
# The optimisation of test code (the ci preset: -Og, a fifth less compile time than -O2). The
# libraries under test, the agent and the benchmarks keep the build type's flags; only the tests'
# own sources, their support code and their precompiled header take this one.
set(FQ_TEST_OPTIMIZE "" CACHE STRING "optimisation flag for test sources (empty: the build type's)")

# Cold code: the optimisation of the sources in FQ_COLD_CODE (top-level CMakeLists.txt), code
# that runs at start-up, on a reload or on the control path and never once per line, item, metric
# or request (the optimised presets: -O1). Most of a batch's CPU goes to optimising the machine
# code it emits; that code runs a few times a run. With unity builds a module's cold sources go in
# batches of their own, compiled at this level (the shared precompiled header, built at the build
# type's level, serves them too); its other sources keep their batches and the build type's level.
set(FQ_COLD_OPTIMIZE "" CACHE STRING "optimisation flag for cold code (empty: the build type's)")

# The compiler's own garbage collector: a large unity batch grows g++'s heap past a gigabyte, and
# with the default thresholds it collects that heap again and again as it grows. Collecting only
# past 1 GiB costs a batch a fifth more memory and saves about a tenth of its CPU time; the code
# it generates is the same.
set(FQ_COMPILER_HEAP_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(FQ_COMPILER_HEAP_OPTIONS --param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# Every function and datum of the project's code in a section of its own, so that the agent's link
# drops what nothing it runs refers to (--gc-sections on the fernquill target).
set(FQ_SECTION_OPTIONS -ffunction-sections -fdata-sections)

# -pthread on every project compile (some packages' flags bring it, others not), so that one
# precompiled header matches every target that reuses it.
function(fq_target_defaults target)
  # Frame pointers let the CPU profiler walk every stack; they cost about a register.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pthread -fno-omit-frame-pointer
                         -mno-omit-leaf-frame-pointer ${FQ_COMPILER_HEAP_OPTIONS}
                         ${FQ_SECTION_OPTIONS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(FQ_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FQ_UNITY_BATCH})
    # A source included into a unity batch counts as a header to this warning, which is about
    # types shared between translation units; each source still has its own anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# fq_pch(<target> [TESTS]): the target reuses the shared precompiled header (with TESTS, the one
# that adds GoogleTest and GoogleMock, and the target is test code: FQ_TEST_OPTIMIZE applies).
function(fq_pch target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(ARG_TESTS AND FQ_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${FQ_TEST_OPTIMIZE})
  endif()
  if(NOT FQ_PCH)
    return()
  endif()
  if(ARG_TESTS)
    set(owner fq_pch_tests)
  else()
    set(owner fq_pch_std)
  endif()
  if(NOT TARGET ${owner})
    add_library(${owner} STATIC ${CMAKE_SOURCE_DIR}/src/fq/pch/pch.cpp)
    # The owner is compiled as its users are: the same warnings, fmt's and the threads' flags.
    target_compile_options(${owner} PRIVATE -Wall -Wextra -Werror -pthread -fno-omit-frame-pointer
                           -mno-omit-leaf-frame-pointer ${FQ_COMPILER_HEAP_OPTIONS}
                           ${FQ_SECTION_OPTIONS})
    target_include_directories(${owner} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads)
    if(ARG_TESTS)
      if(FQ_TEST_OPTIMIZE)
        target_compile_options(${owner} PRIVATE ${FQ_TEST_OPTIMIZE})
      endif()
      target_link_libraries(${owner} PRIVATE GTest::gmock GTest::gtest)
      target_precompile_headers(${owner} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/pch.h)
    else()
      target_precompile_headers(${owner} PRIVATE ${CMAKE_SOURCE_DIR}/src/fq/pch/std.h)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# fq_cold_sources(<module> <sources...>): the module's sources that FQ_COLD_CODE names (an entry
# "<module>" names all of it, "<module>/dir/" a folder, "<module>/file.cpp" one file) are
# compiled at FQ_COLD_OPTIMIZE. With unity builds such a module makes its batches in CMake's
# group mode, so that a batch holds only hot or only cold sources: the hot ones first, then the
# cold ones, each kind in as few batches of at most FQ_UNITY_BATCH files as it needs, of even
# size. A group's batch is CMake's unity_<group>_cxx.cxx, and the flag is set on that file. The
# hot sources come first in the library, so that where a hot and a cold batch both emit an inline
# function or a template instance, the copy the linker keeps is the hot batch's.
function(fq_cold_sources name)
  if(NOT FQ_COLD_OPTIMIZE)
    return()
  endif()
  set(hot "")
  set(cold "")
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/fq ${source})
    set(kind hot)
    foreach(entry IN LISTS FQ_COLD_CODE)
      string(FIND "${rel}" "${entry}" at)
      if(entry STREQUAL name OR rel STREQUAL entry OR (entry MATCHES "/$" AND at EQUAL 0))
        set(kind cold)
      endif()
    endforeach()
    list(APPEND ${kind} ${source})
  endforeach()
  if(NOT cold)
    return()
  endif()
  if(NOT FQ_UNITY_BUILD)
    set_source_files_properties(${cold} PROPERTIES COMPILE_OPTIONS ${FQ_COLD_OPTIMIZE})
    return()
  endif()
  set_target_properties(fq_${name} PROPERTIES SOURCES "${hot};${cold}" UNITY_BUILD_MODE GROUP)
  foreach(kind IN ITEMS hot cold)
    list(LENGTH ${kind} count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${FQ_UNITY_BATCH} - 1) / ${FQ_UNITY_BATCH}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
    set(i 0)
    foreach(source IN LISTS ${kind})
      math(EXPR batch "${i} / ${per_batch}")
      if(kind STREQUAL "hot")
        set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${batch})
      else()
        set_source_files_properties(${source} PROPERTIES UNITY_GROUP cold_${batch})
        set_source_files_properties(
          ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/fq_${name}.dir/Unity/unity_cold_${batch}_cxx.cxx
          PROPERTIES COMPILE_OPTIONS ${FQ_COLD_OPTIMIZE})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
endfunction()

# Destinations a lean build leaves out: every folder of src/fq/destinations/ with a register.cpp
# has an option FQ_DESTINATION_<FOLDER> (on unless FQ_DESTINATIONS_DEFAULT is off, as in the lean
# preset), but for port, which the workflow generation's outputs and the archives build on, and
# frame, the shared frame without a register.cpp. A left-out destination is not compiled nor
# registered (destinations/register.cpp reads the generated fq/destinations/built.h), and the
# sources of the tests, samples and benchmarks that include one of its headers are not built.
option(FQ_DESTINATIONS_DEFAULT "Build every destination unless its FQ_DESTINATION_<FOLDER> says otherwise" ON)
file(GLOB fq_destination_registers ${CMAKE_SOURCE_DIR}/src/fq/destinations/*/register.cpp)
set(FQ_DESTINATIONS "")
set(FQ_LEFT_OUT_DESTINATIONS "")
foreach(register IN LISTS fq_destination_registers)
  get_filename_component(folder ${register} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  if(folder STREQUAL "port")
    continue()
  endif()
  list(APPEND FQ_DESTINATIONS ${folder})
  string(TOUPPER ${folder} upper)
  option(FQ_DESTINATION_${upper} "Build the ${folder} destination" ${FQ_DESTINATIONS_DEFAULT})
  if(NOT FQ_DESTINATION_${upper})
    list(APPEND FQ_LEFT_OUT_DESTINATIONS ${folder})
  endif()
endforeach()
if(FQ_LEFT_OUT_DESTINATIONS)
  message(STATUS "Destinations left out: ${FQ_LEFT_OUT_DESTINATIONS}")
endif()

# fq_drop_left_out_destinations(<list-var>): removes from the list the sources of a left-out
# destination: those under its folder, those named after it in a destinations folder
# (tests/destinations/<folder>_test.cpp, tests/samples/destinations/<folder>.cpp) and those that
# include one of its headers, but for those that read fq/destinations/built.h.
function(fq_drop_left_out_destinations var)
  if(NOT FQ_LEFT_OUT_DESTINATIONS)
    return()
  endif()
  list(JOIN FQ_LEFT_OUT_DESTINATIONS "|" names)
  set(kept "")
  foreach(source IN LISTS ${var})
    if(source MATCHES "/destinations/(${names})(/|_|\\.cpp$)")
      continue()
    endif()
    # A file that reads fq/destinations/built.h guards its includes itself.
    file(STRINGS ${source} includes
         REGEX "^#include \"fq/destinations/((${names})/|built\\.h\")")
    if(NOT includes OR includes MATCHES "built\\.h")
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# fq_module(<name> [DEPS lib...] [PRIVATE_DEPS lib...] [PCH header])
# Builds every .cpp under src/fq/<name>/ into the static library fq_<name>. With PCH, the module
# precompiles its own header (a file of the module that includes "fq/pch/std.h" first and then
# the heavy third-party headers only this module's sources use) instead of reusing the shared one.
function(fq_module name)
  cmake_parse_arguments(ARG "" "PCH" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  fq_drop_left_out_destinations(sources)
  add_library(fq_${name} STATIC ${sources})
  fq_target_defaults(fq_${name})
  if(ARG_PCH AND FQ_PCH)
    target_precompile_headers(fq_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PCH})
  else()
    fq_pch(fq_${name})
  endif()
  target_link_libraries(fq_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # A last batch of a few files would pay nearly a whole batch's fixed cost (the precompiled
  # header, the module's shared headers, their inline code emitted again) for them: when it
  # would hold at most an eighth of FQ_UNITY_BATCH, its files go into the other batches.
  list(LENGTH sources count)
  math(EXPR batches "(${count} + ${FQ_UNITY_BATCH} - 1) / ${FQ_UNITY_BATCH}")
  math(EXPR last "${count} - (${batches} - 1) * ${FQ_UNITY_BATCH}")
  math(EXPR few "${FQ_UNITY_BATCH} / 8")
  if(batches GREATER 1 AND last LESS_EQUAL few)
    math(EXPR per_batch "(${count} + ${batches} - 2) / (${batches} - 1)")
    set_target_properties(fq_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${per_batch})
  endif()
  fq_cold_sources(${name} ${sources})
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
  fq_drop_left_out_destinations(sources)
  add_executable(fq_${name}_tests ${sources})
  fq_target_defaults(fq_${name}_tests)
  set_target_properties(fq_${name}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${FQ_TEST_UNITY_BATCH})
  fq_pch(fq_${name}_tests TESTS)
  target_include_directories(fq_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fq_${name}_tests PRIVATE fq_${name} ${ARG_DEPS} fq_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(fq_${name}_tests PRIVATE
    FQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(fq_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# fq_bench(<file-stem> [DEPS lib...]): bench/<stem>.cpp -> bench_<stem>
function(fq_bench stem)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
  fq_drop_left_out_destinations(source)
  if(NOT source)
    return()
  endif()
  add_executable(bench_${stem} ${source})
  fq_target_defaults(bench_${stem})
  fq_pch(bench_${stem})
  target_link_libraries(bench_${stem} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
